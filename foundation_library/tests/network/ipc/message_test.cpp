/*
 * Checks how a topic and payload become one ZeroMQ frame, and how the publisher and subscriber
 * carry such frames. The framing test is pure string work. The others put a raw ZeroMQ socket at
 * the far end, inside a temporary folder set, so the bytes on the wire can be seen or forged. The
 * raw side binds its endpoint first, and the publisher or subscriber under test is created after
 * it.
 */
#include <mvkfl/network/ipc/message.h>
#include <mvkfl/network/ipc/publisher.h>
#include <mvkfl/network/ipc/subscriber.h>

#include <gtest/gtest.h>

#include <future>
#include <vector>

#include "ipc_fixture.h"

using namespace mvkfl::network::ipc;
using namespace std::chrono_literals;
using ipc_test::IpcFolders;
using ipc_test::RawSocket;

// Each row gives a message, its frame and what parsing that frame yields. The round trip is not
// always exact: an empty topic writes no separator, so payload "a:<->:b" comes back as topic "a"
// and payload "b". Parsing splits at the first separator only. Strings holding a NUL need an
// explicit length: 3 + 5 + 2 gives the 10 bytes of the last frame.
TEST(IpcMessage, FramesBothWays) {
  const struct {
    Message message;
    std::string frame;
    Message parsed;
  } cases[] = {
      {{"status", "ok"}, "status:<->:ok", {"status", "ok"}},
      {{"", "a:<->:b"}, "a:<->:b", {"a", "b"}},
      {{"", "plain"}, "plain", {"", "plain"}},
      {{"", ""}, "", {"", ""}},
      {{"t", ""}, "t:<->:", {"t", ""}},
      {{"t", "x:<->:y"}, "t:<->:x:<->:y", {"t", "x:<->:y"}},
      {{"", ":<->:rest"}, ":<->:rest", {"", "rest"}},
      {{std::string("n\0l", 3), std::string("\0\xff", 2)}, std::string("n\0l:<->:\0\xff", 10),
       {std::string("n\0l", 3), std::string("\0\xff", 2)}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MessageEx::to_string(c.message), c.frame);
    const Message parsed = MessageEx::Parse(c.frame);
    EXPECT_EQ(parsed.topic, c.parsed.topic) << c.frame;
    EXPECT_EQ(parsed.payload, c.parsed.payload) << c.frame;
  }
}

TEST(IpcPublisher, SendsTheFrameToThePublisherEndpoint) {
  IpcFolders folders;
  RawSocket sink(ZMQ_SUB);
  sink.Subscribe("");
  ASSERT_EQ(sink.Bind(ipc_test::IpcEndpoint(folders.Comm() / "pb.mvk")), 0);
  // The bound side hands its subscription to a new peer only while it is inside a ZeroMQ call.
  auto received = std::async(std::launch::async, [&] {
    // Optional entries let a receive that got nothing show up as a failed comparison below.
    std::vector<std::optional<std::string>> frames;
    frames.push_back(sink.Receive());
    frames.push_back(sink.Receive());
    return frames;
  });
  Publisher publisher;
  publisher.Publish({"status", "ok"}, true);
  publisher.Publish({"", "bare"}, true);
  // Waiting here also ends the other thread's use of the sink, as a ZeroMQ socket must not be used
  // by two threads at once.
  const auto frames = received.get();
  EXPECT_EQ(frames[0], "status:<->:ok");
  EXPECT_EQ(frames[1], "bare");
}

namespace {

// A raw XPUB at the subscriber endpoint: it sees subscriptions arrive, so no frame is sent early.
struct SubscriberSide {
  explicit SubscriberSide(const IpcFolders& folders) : source(ZMQ_XPUB) {
    EXPECT_EQ(source.Bind(ipc_test::IpcEndpoint(folders.Comm() / "sb.mvk")), 0);
  }
  // An XPUB socket reads a subscription as one kind byte, 1 to subscribe or 0 to unsubscribe,
  // followed by the topic.
  void ExpectSubscription(char kind, const std::string& topic) { EXPECT_EQ(source.Receive(), kind + topic); }
  RawSocket source;
};

}  // namespace

TEST(IpcSubscriber, AcceptsExactTopicsOnly) {
  IpcFolders folders;
  SubscriberSide side(folders);
  Subscriber subscriber;
  subscriber.Subscribe("cfg");
  side.ExpectSubscription('\1', "cfg");
  // ZeroMQ filters by prefix, so all three frames pass the socket's filter for "cfg". The single
  // Receive below has to skip the first two itself.
  side.source.Send("cfg2:<->:prefix only");
  side.source.Send("cfgx");
  side.source.Send("cfg:<->:exact");
  const auto message = subscriber.Receive(3000ms);
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(message->topic, "cfg");
  EXPECT_EQ(message->payload, "exact");
}

TEST(IpcSubscriber, EmptyTopicAcceptsEverything) {
  IpcFolders folders;
  SubscriberSide side(folders);
  Subscriber subscriber;
  subscriber.Subscribe("");
  side.ExpectSubscription('\1', "");
  side.source.Send("any:<->:1");
  side.source.Send("bare");
  auto first = subscriber.Receive(3000ms);
  auto second = subscriber.Receive(3000ms);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->topic, "any");
  EXPECT_EQ(second->topic, "");
  EXPECT_EQ(second->payload, "bare");
}

TEST(IpcSubscriber, DoubleSubscriptionNeedsTwoUnsubscriptions) {
  IpcFolders folders;
  SubscriberSide side(folders);
  Subscriber subscriber;
  subscriber.Subscribe("a");
  subscriber.Subscribe("a");
  // Only one subscribe frame may arrive for the two calls. A second would be read by the later
  // check for the 0 byte and fail it.
  side.ExpectSubscription('\1', "a");
  subscriber.Unsubscribe("a");
  side.source.Send("a:<->:still");
  auto kept = subscriber.Receive(3000ms);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->payload, "still");

  subscriber.Unsubscribe("a");
  // Seeing the unsubscription first means the source already filters out "a" when "gone" is sent.
  side.ExpectSubscription('\0', "a");
  subscriber.Unsubscribe("never");  // no entry: nothing to remove, no failure
  side.source.Send("a:<->:gone");
  EXPECT_FALSE(subscriber.Receive(0ms).has_value());
}

TEST(IpcSubscriber, QuietReceiveWaitsForOneWholeAttempt) {
  IpcFolders folders;
  Subscriber subscriber;
  subscriber.Subscribe("t");
  const auto start = std::chrono::steady_clock::now();
  // The limit does not cut an attempt short: asked for 500 ms, the call must still last at least
  // 900 ms.
  EXPECT_FALSE(subscriber.Receive(500ms).has_value());
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 2500ms);
}
