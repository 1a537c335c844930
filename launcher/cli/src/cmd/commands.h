// The ten console commands, in the order the program offers them.
#pragma once

#include "cmd/cmd.h"

#include <memory>
#include <string_view>
#include <vector>

namespace mvkcli::cmd {

// The words update appends for its two flags: the flags' long names.
inline constexpr std::string_view SettingsOption = "settings";
inline constexpr std::string_view FeaturePackOption = "featurePack";

class Deregister : public Cmd {
 public:
  Deregister();
  void Send() override;
};

// Diagnostics, Restart, Status and Version send their name alone.
class NameOnlyCmd : public Cmd {
 public:
  using Cmd::Cmd;
  void Send() override;
};

class Diagnostics : public NameOnlyCmd {
 public:
  Diagnostics();
};

class GetLogs : public Cmd {
 public:
  GetLogs();
  void Send() override;
};

class Log : public Cmd {
 public:
  Log();
  void Send() override;
};

class Register : public Cmd {
 public:
  Register();
  void Send() override;
};

class Restart : public NameOnlyCmd {
 public:
  Restart();
};

class Status : public NameOnlyCmd {
 public:
  Status();
};

class Uninstall : public Cmd {
 public:
  Uninstall();
  void Send() override;
  int Receive() override;
};

class Update : public Cmd {
 public:
  Update();
  void Send() override;
};

class Version : public NameOnlyCmd {
 public:
  Version();
  int Receive() override;
};

// deregister, diagnostics, getlogs, log, register, restart, status, uninstall, update, version.
std::vector<std::unique_ptr<Cmd>> CreateCommands();

}  // namespace mvkcli::cmd
