// Writers, readers, bulk updates and subscriptions at once (also run under ThreadSanitizer).
#include "config_test_util.h"

#include <mvkfl/config/config.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace cfg = mvkfl::config;
using Type = cfg::ActorDetails::Type;

class ConfigConcurrency : public config_test::FreshStore {};

TEST_F(ConfigConcurrency, EveryWriteIsVisibleAfterwards) {
  constexpr int kWriters = 4, kKeys = 150, kBatches = 20;
  std::atomic<bool> writing{true};
  std::atomic<unsigned> hotCalls{0};
  std::atomic<int> failures{0};
  const auto guard = [&](auto&& body) {
    try {
      body();
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
      ++failures;
    }
  };

  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w)
    threads.emplace_back([&, w] {
      guard([&] {
        const cfg::ActorDetails actor{Type::Actor, fmt::format("actor{}", w), {fmt::format("user{}", w)}};
        for (int i = 0; i < kKeys; ++i) {
          cfg::Set(cfg::Section::Settings, fmt::format("w{}_{}", w, i), std::to_string(i), actor);
          cfg::Set(cfg::Section::Settings, "hot", fmt::format("{}_{}", w, i), {});
          if (i % 10 == 9) cfg::Remove(cfg::Section::Settings, fmt::format("w{}_{}", w, i - 1), actor.actorId);
        }
      });
    });
  threads.emplace_back([&] {
    guard([&] {
      for (int b = 0; b < kBatches; ++b) {
        std::map<std::string, std::string> batch;
        for (int i = 0; i < 50; ++i) batch[fmt::format("inv{}", i)] = std::to_string(b);
        cfg::Update(cfg::Section::Inventory, batch, b % 2 == 1, {});
        cfg::Update(cfg::Section::Settings, {{"bulk", std::to_string(b)}}, true, {Type::Actor, "bulker", {"bu"}});
      }
    });
  });
  for (int r = 0; r < 2; ++r)
    threads.emplace_back([&, r] {
      guard([&] {
        int i = 0;
        while (writing) {
          cfg::Get(cfg::Section::Settings, fmt::format("w{}_{}", i % kWriters, i % kKeys), fmt::format("user{}", r));
          cfg::Get(cfg::Section::Inventory, "inv7", "");
          if (++i % 50 == 0) {
            EXPECT_FALSE(cfg::Serialize().empty());
          }
        }
      });
    });
  threads.emplace_back([&] {
    guard([&] {
      while (writing) {
        const unsigned id = cfg::Subscribe(
            cfg::Section::Settings, "hot", [&](cfg::Section, const std::string&) { ++hotCalls; }, cfg::Action::Notify);
        std::this_thread::yield();
        EXPECT_TRUE(cfg::Unsubscribe(id));
        cfg::GetReadCounts();
      }
    });
  });
  for (int t = 0; t < kWriters + 1; ++t) threads[static_cast<size_t>(t)].join();
  writing = false;
  for (size_t t = kWriters + 1; t < threads.size(); ++t) threads[t].join();
  ASSERT_EQ(failures, 0);

  for (int w = 0; w < kWriters; ++w)
    for (int i = 0; i < kKeys; ++i) {
      const auto value = cfg::Get(cfg::Section::Settings, fmt::format("w{}_{}", w, i), fmt::format("user{}", w));
      if (i % 10 == 8)
        EXPECT_EQ(value, std::nullopt) << w << "/" << i;
      else
        EXPECT_EQ(value, std::to_string(i)) << w << "/" << i;
    }
  for (int i = 0; i < 50; ++i)
    EXPECT_EQ(cfg::Get(cfg::Section::Inventory, fmt::format("inv{}", i), ""), std::to_string(kBatches - 1));
  EXPECT_EQ(cfg::Get(cfg::Section::Settings, "bulk", "bu"), std::to_string(kBatches - 1));
  // Every hot write changed the value, so each one notified; the callback count is in the read count.
  EXPECT_EQ(cfg::GetReadCounts()["settings/hot"], hotCalls.load());
}

// A load drops and recreates the tables: reads still running on the main database when it begins
// must neither fail it nor see its half-loaded tables.
TEST_F(ConfigConcurrency, DocumentLoadsBesideReaders) {
  cfg::Set(cfg::Section::Settings, "k", "v", {Type::Actor, "x", {"u"}});
  const std::string document = cfg::Serialize();
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r)
    readers.emplace_back([&] {
      while (!stop) {
        try {
          if (cfg::Get(cfg::Section::Settings, "k", "u") != "v") ++wrong;
        } catch (const std::exception& e) {
          ADD_FAILURE() << e.what();
          ++wrong;
        }
      }
    });
  for (int i = 0; i < 200; ++i) ASSERT_NO_THROW(cfg::Deserialize(document)) << "load " << i;
  stop = true;
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(cfg::Serialize(), document);
}
