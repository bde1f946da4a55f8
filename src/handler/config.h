// The settings routes: reading and patching the configuration (applied live
// through the settings owner, then merged into the configuration file),
// the password change and the restart.
//
// The configuration lock: every change (a patch, a password change) holds
// it exclusively from applying the change to the end of the request, so
// changes are applied, told to the subscribers and written one at a time,
// and a failed write puts back exactly the snapshot it replaced. Reads of
// the settings need no lock (the snapshot is immutable).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/context.h"
#include "core/workers.h"
#include "handler/auth.h"
#include "handler/route.h"
#include "model/settings.h"
#include "service/api_keys.h"

namespace fl::handler {

struct ConfigDeps {
  // The live settings; a patch replaces their configuration.
  model::SettingsPtr settings;
  // The file a patch and a password change are merged into: the one beside
  // the executable. While it does not exist, the file read at start (one in
  // the working folder, or none) is what it starts from.
  std::string configPath;
  std::string startupConfigPath;
  // The login state (a password change publishes the new form and a new
  // cookie token) and the login back-off the password check shares.
  AuthStatePtr auth;
  LoginLimiter* limiter = nullptr;
  // The stored agent keys, moved off the generated password when it goes;
  // null while there is no database (the password file then stays).
  std::shared_ptr<service::KeyVault> keys;
  // Ends this process so that a new one takes its place; runs on
  // `background` a moment after the answer. Empty: the restart only logs.
  std::function<void()> restart;
  WorkerGroup* background = nullptr;
  ContextPtr stopping;  // cancels the restart's short wait
};

Routes ConfigRoutes(ConfigDeps d);

// The rules of a new password: 8 or more characters (code points), at most
// 72 bytes (what bcrypt reads), an ASCII letter and an ASCII digit, no NUL.
// Returns the answer's error code ("" when the password is fine) and its
// message.
std::pair<std::string, std::string> CheckNewPassword(const std::string& pw);

}  // namespace fl::handler
