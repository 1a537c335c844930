#include "rest/user_agent.h"

#include <mvkfl/inventory/inventory.h>
#include <mvkfl/rest/defaults.h>
#include <mvkfl/string/string.h>
#include <mvkfl/testing/reset.h>

#include <mutex>

namespace mvkfl::rest {

namespace {

const std::string kProductToken = "Corvane/7.4.3";

struct UserAgentState {
  std::mutex mutex;
  std::string application;
  std::string featurePack;
  std::string text;
  bool built = false;
};

// Created on first call, so it is ready even when another static's constructor asks for the text.
UserAgentState& State() {
  static UserAgentState state;
  return state;
}

// With the lock held.
std::string Build(const UserAgentState& state) {
  // The joining space is added even when a part is empty, hence the trim.
  const std::string tail = string::TrimCopy(state.application + " " + state.featurePack);
  const auto name = inventory::GetOsName();
  const auto version = inventory::GetOsVersion();
  if (name.HasValue() && version.HasValue())
    return kProductToken + " (" + name.Get() + " " + version.Get() + " " + inventory::GetArch() + ") " + tail;
  return kProductToken + " " + tail;
}

}  // namespace

std::string GetUserAgent() {
  UserAgentState& state = State();
  std::lock_guard lock(state.mutex);
  if (!state.built) {
    state.text = Build(state);
    state.built = true;
  }
  return state.text;
}

namespace detail {

// Builds the text afresh and leaves the cache untouched.
std::string BuildUserAgent() {
  UserAgentState& state = State();
  std::lock_guard lock(state.mutex);
  return Build(state);
}

// part refers to a field of the shared state; callers pass the reference before the lock is taken,
// but it is written only under it.
void SetUserAgentPart(std::string& part, const std::string& prefix, const std::string& version) {
  if (version.empty()) return;
  UserAgentState& state = State();
  std::lock_guard lock(state.mutex);
  part = prefix + version;
  state.text = Build(state);
  state.built = true;
}

}  // namespace detail

namespace defaults {

void ApplicationVersion(const std::string& version) {
  detail::SetUserAgentPart(State().application, "AppVersion/", version);
}

void FeaturePackVersion(const std::string& version) {
  detail::SetUserAgentPart(State().featurePack, "FeaturePack/", version);
}

}  // namespace defaults

}  // namespace mvkfl::rest

void mvkfl::test_hooks::ResetUserAgent() {
  auto& state = rest::State();
  std::lock_guard lock(state.mutex);
  state.application.clear();
  state.featurePack.clear();
  state.text.clear();
  state.built = false;
}
