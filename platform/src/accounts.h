// Accounts of the passwd and group databases as the security calls present them.
#pragma once

#include <string>

namespace win32::detail {

// The host name: $MVK_COMPUTER_NAME when set (a test hook), else the kernel's; false with errno
// set when it cannot be had.
bool HostName(std::string* out);

// The computer's NetBIOS name: the host name's first label in upper case, at most 15 characters.
std::string NetBiosName();

// The SID text of a passwd account name; "" when there is no such account.
std::string SidOfAccountName(const std::string& name);

struct AccountName {
  std::string name;
  std::string domain;
  int use = 0;  // SID_NAME_USE
};

// The account a SID text stands for: LocalSystem, the null SID, the two built-in groups, and
// the Unix users and groups; false for any other SID.
bool AccountOfSid(const std::string& sid, AccountName* out);

}  // namespace win32::detail
