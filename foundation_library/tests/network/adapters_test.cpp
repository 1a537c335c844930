/*
 * Runs GetAdapters against a network built for the purpose and compares the result as text. The
 * work happens in a child process, which moves into its own network and mount namespaces, binds
 * its own hosts file, creates the interfaces with the ip command and appends what Describe returns
 * to its output. The parent then turns the child's status into a skip, a failure or a comparison
 * of that output. A separate test covers the upper limit of SafeCast.
 */
#include <gtest/gtest.h>
#include <mvkfl/network/adapter.h>
#include <mvkfl/util/conversion.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sched.h>
#include <string>
#include <sys/mount.h>

#include "../support/fork_child.h"

using testing_support::kChildSkip;
using testing_support::RunInChild;

namespace {

std::string Describe(const mvkfl::Result<std::vector<mvkfl::network::Adapter>>& result) {
  if (!result.HasValue()) return "failed: " + result.Reason() + "\n";
  // Adapters in interface-index order, which the kernel picks: compare them sorted by address.
  std::vector<std::string> blocks;
  for (const auto& adapter : result.Get()) {
    std::string block = "adapter " + adapter.mac + "\n";
    // Addresses keep the order GetAdapters gave them; only whole adapter blocks are sorted below.
    // The expected text therefore also fixes IPv4 before IPv6 for the first adapter.
    for (const auto& ip : adapter.addresses)
      block += std::string(ip.version == mvkfl::network::IpVersion::IPv4 ? "  v4 " : "  v6 ") + ip.address + " " +
               ip.hostname + "\n";
    blocks.push_back(block);
  }
  std::sort(blocks.begin(), blocks.end());
  std::string text;
  for (const auto& block : blocks) text += block;
  return text;
}

// The command's own output is dropped. On failure the command line is added to out, which the
// parent prints when the child's status is not 0.
bool Shell(const std::string& command, std::string& out) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) == 0) return true;
  out += "command failed: " + command + "\n";
  return false;
}

}  // namespace

// A private network namespace (and mount namespace, for a hosts file that names one address):
// first with loopback alone, then with a veth pair that is up and one that is not.
TEST(GetAdapters, ListsTheActiveAdaptersOfTheNamespace) {
  const auto child = RunInChild([](std::string& out) {
    // Creating these namespaces needs privileges that a test machine may not grant, so a refusal
    // skips the test.
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
      out = std::string("network and mount namespaces not allowed: ") + std::strerror(errno);
      return kChildSkip;
    }
    if (std::system("command -v ip >/dev/null 2>&1") != 0) {
      out = "the ip command is missing";
      return kChildSkip;
    }
    // A writable array, because mkdtemp replaces the X characters in place.
    char dir[] = "/tmp/mvk-adapters-XXXXXX";
    if (::mkdtemp(dir) == nullptr) return 1;
    const std::string hosts = std::string(dir) + "/hosts";
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // it is mounted.
    std::ofstream(hosts) << "127.0.0.1 localhost\n192.0.2.10 veth-host.test\n";
    // Propagation is made private first, or the bind over /etc/hosts could spread to the mount
    // namespace outside.
    const bool mounted = ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                         ::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) == 0;
    if (!mounted) {
      out = std::string("cannot bind a hosts file: ") + std::strerror(errno);
      return kChildSkip;
    }

    // The loopback interface of a new network namespace starts down. Once it is up, an empty
    // [loopback] section shows that GetAdapters leaves it out.
    if (!Shell("ip link set lo up", out)) return 1;
    out += "[loopback]\n" + Describe(mvkfl::network::GetAdapters());

    // Fixed MAC addresses make the output predictable, and nodad makes the IPv6 addresses usable
    // without waiting for duplicate detection. In the expected text fe80::10 is absent,
    // 2001:db8::10 has an empty host name because the hosts file does not list it, and vb appears
    // without addresses.
    const char* setup[] = {
        "ip link add va address 02:00:5e:10:00:0a type veth peer name vb address 02:00:5e:10:00:0b",
        "ip addr add 192.0.2.10/24 dev va",
        "ip -6 addr add 2001:db8::10/64 dev va nodad",
        "ip -6 addr add fe80::10/64 dev va nodad",
        "ip link set va up",
        "ip link set vb up",
        // A pair whose one side is down and whose other side therefore has no carrier.
        "ip link add vc address 02:00:5e:10:00:0c type veth peer name vd address 02:00:5e:10:00:0d",
        "ip addr add 198.51.100.1/24 dev vc",
        "ip link set vd up",
    };
    // Later commands build on earlier ones, so the first failure ends the child.
    for (const char* command : setup)
      if (!Shell(command, out)) return 1;
    out += "[veth]\n" + Describe(mvkfl::network::GetAdapters());
    ::umount("/etc/hosts");
    // The hosts file goes first because rmdir removes only an empty directory.
    std::remove(hosts.c_str());
    ::rmdir(dir);
    return 0;
  });
  if (child.status == kChildSkip) GTEST_SKIP() << child.output;
  ASSERT_EQ(child.status, 0) << child.output;
  EXPECT_EQ(child.output,
            "[loopback]\n"
            "[veth]\n"
            "adapter 02-00-5E-10-00-0A\n"
            "  v4 192.0.2.10 veth-host.test\n"
            "  v6 2001:db8::10 \n"
            "adapter 02-00-5E-10-00-0B\n");
}

TEST(SafeCast, RefusesSizesBeyondInt) {
  // 2147483647 is the largest 32-bit int; one more must throw and not wrap to a negative number.
  EXPECT_EQ(mvkfl::util::SafeCast(2147483647u), 2147483647);
  try {
    mvkfl::util::SafeCast(2147483648u);
    FAIL() << "no exception";
  } catch (const mvkfl::util::Exception& e) {
    EXPECT_STREQ(e.what(), "Size out of bounds for cast: 2147483648 > 2147483647");
    EXPECT_EQ(e.file, "include/mvkfl/util/conversion");
  }
}
