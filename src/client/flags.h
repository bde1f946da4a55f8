// Flag parsing and help pages of the command-line client.
//
// Flags are written with one or two dashes, their value after "=" or as the
// next argument; parsing stops before the first argument that is not a flag
// (and after a lone "--"), the rest being positional. Every flag here takes
// a value: a text or a decimal integer ("0x", "0o"/"0" and "0b" prefixes
// select another base).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace fl::client {

class FlagSet {
 public:
  void Text(const std::string& name, std::string def = "");
  void Int(const std::string& name, int64_t def);

  enum class Outcome { Ok, Help, Error };
  // On Error, Error() holds the text shown after "Error: ".
  Outcome Parse(const std::vector<std::string>& args);

  const std::string& Get(const std::string& name) const;
  int64_t GetInt(const std::string& name) const;
  const std::vector<std::string>& Args() const { return rest_; }
  const std::string& Error() const { return error_; }

 private:
  struct Flag {
    bool isInt = false;
    std::string text;
    int64_t num = 0;
    bool given = false;
  };
  std::map<std::string, Flag> flags_;
  std::vector<std::string> rest_;
  std::string error_;
};

// Reads a whole signed 64-bit integer in decimal; the reading error
// ("parsing \"x\": invalid syntax" / "value out of range") otherwise.
std::optional<int64_t> ParseDecimal(const std::string& s, std::string* err = nullptr);

struct FlagHelp {
  std::string Name, Short, Type, Default, Usage;
  bool Required = false;
};

struct SubcommandHelp {
  std::string Name, Description;
};

// One help page. Documentation only: what a command accepts is its FlagSet.
struct CommandHelp {
  std::string Usage, Description;
  std::vector<SubcommandHelp> Subcommands;
  std::vector<FlagHelp> Flags;
  std::string Positional;
  std::vector<std::string> Examples;
  std::string Notes;
};

// "-q string" or "--max-runs int".
std::string FlagDisplayName(const FlagHelp& f);
// The whole page, every line ending with a line break.
std::string RenderHelp(const CommandHelp& h);

}  // namespace fl::client
