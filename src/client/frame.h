// The frame every command of the command-line client shares: where the
// server is, the cookies, one request per command, the one-line JSON output
// and the exit codes. The client never opens the database and never
// changes a file of the data folder: it only reads the cookie token and the
// server's address file.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/flags.h"
#include "core/result.h"

namespace fl::http {
class HttpClient;
}

namespace fl::client {

// What a command prints; the entry writes it out.
struct Console {
  std::string out, err;
};

// What a command needs from the process.
struct Invocation {
  const http::HttpClient* http = nullptr;
  std::string binaryDir;  // the executable's folder
  std::string dataDir;    // absolute
  bool scheduled = false;  // started inside a scheduled run
  Console* con = nullptr;
};

// The server's answer: the decoded object and the status.
struct Answer {
  nlohmann::json body;
  int status = 0;
};

class Frame {
 public:
  explicit Frame(Invocation& inv) : inv_(inv) {}

  // Finds the server: the address file of a running server first, else the
  // configuration file (its port and TLS switch; a file that does not parse
  // is reported on standard error and the defaults apply).
  void Load();
  // "http://localhost:20000".
  std::string BaseURL() const;
  // One request; the body (when given) goes as JSON. The project, when not
  // empty, goes in the project cookie.
  Result<Answer> Do(const std::string& method, const std::string& path, const nlohmann::json* body,
                    const std::string& project = "") const;

  // Output endings; each returns the exit code.
  int Fail(const std::string& text) const;
  int Print(const nlohmann::json& v) const;
  // The request's outcome: its failure format filled with the request's
  // error, the server's refusal as "failed to <action>: <detail>", or the
  // answer re-encoded.
  int Finish(const Result<Answer>& a, const std::string& failFormat, const std::string& action) const;

  // Parses the arguments; on a help request or a flag error prints the page
  // (and the error) and returns the exit code.
  std::optional<int> ParseOrHelp(FlagSet& fs, const std::vector<std::string>& args, const CommandHelp& help) const;

  // The group entry: help without arguments, the configuration, then the
  // sub-command of that name.
  struct Sub {
    std::string name;
    int (*run)(Frame&, const std::vector<std::string>&);
  };
  static int RunGroup(Invocation& inv, const CommandHelp& group, const std::vector<Sub>& subs,
                      const std::vector<std::string>& args);

  const Invocation& Inv() const { return inv_; }

 private:
  Invocation& inv_;
  std::string scheme_ = "http";
  int port_ = 20000;
  std::string caFile_;
};

// The value as one line of JSON: object members in byte order of their
// keys, invalid UTF-8 replaced, "<", ">", "&", U+2028 and U+2029 escaped.
std::string EncodeLine(const nlohmann::json& v);

// "" when the status is 200, else "failed to <action>: <detail>" with the
// answer's "error" text or "HTTP <status>".
std::string CheckResponse(const Answer& a, const std::string& action);

}  // namespace fl::client
