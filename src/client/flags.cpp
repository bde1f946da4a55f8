/*
 * Parses command-line flags against a declared set and renders the matching help pages. Flags are
 * declared with Text or Int, then Parse fills in their values and leaves the remaining arguments
 * in rest_; Get and GetInt read the results, or the defaults for flags not given. ParseDecimal is
 * a separate, stricter number reader, and RenderHelp works from a CommandHelp alone, not from the
 * declared flags.
 */
#include "client/flags.h"

#include <cerrno>
#include <cstdio>

#include "log/log.h"

namespace fl::client {

void FlagSet::Text(const std::string& name, std::string def) { flags_[name] = Flag{false, std::move(def), 0, false}; }

void FlagSet::Int(const std::string& name, int64_t def) { flags_[name] = Flag{true, "", def, false}; }

// The name must have been declared: at throws std::out_of_range otherwise.
const std::string& FlagSet::Get(const std::string& name) const { return flags_.at(name).text; }
int64_t FlagSet::GetInt(const std::string& name) const { return flags_.at(name).num; }

namespace {

// A signed integer with an optional base prefix; false on a syntax error,
// range set on overflow.
bool parseInt(std::string s, int64_t& out, bool& range) {
  range = false;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.erase(0, 1);
  }
  int base = 10;
  // "0x1F" is 31, "0b101" is 5, and both "0o17" and "017" are 15. A lone "0" stays decimal, and a
  // bare "0x" ends up empty and is refused below.
  if (s.size() > 1 && s[0] == '0') {
    char p = char(s[1] | 0x20);
    if (p == 'x') base = 16, s.erase(0, 2);
    else if (p == 'b') base = 2, s.erase(0, 2);
    else if (p == 'o') base = 8, s.erase(0, 2);
    else base = 8, s.erase(0, 1);
  }
  if (s.empty()) return false;
  unsigned __int128 v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') d = (c | 0x20) - 'a' + 10;
    else d = 99;
    if (d >= base) {
      range = false;  // a syntax error wins over the range
      return false;
    }
    // Once out of range, v stops growing, so it cannot overflow 128 bits however long the input.
    // The loop still runs on to find a bad digit.
    if (!range) v = v * unsigned(base) + unsigned(d);
    if (v > (unsigned __int128)(1) << 64) range = true;
  }
  // The negative side reaches one further: -9223372036854775808 is accepted, 9223372036854775808
  // is not. Negating in 128 bits below keeps that lowest value from overflowing.
  unsigned __int128 lim = neg ? ((unsigned __int128)(1) << 63) : (((unsigned __int128)(1) << 63) - 1);
  if (range || v > lim) {
    range = true;
    return false;
  }
  out = neg ? int64_t(-(__int128)v) : int64_t(v);
  return true;
}

}  // namespace

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args) {
  size_t i = 0;
  auto fail = [&](std::string e) {
    error_ = std::move(e);
    return Outcome::Error;
  };
  while (i < args.size()) {
    const std::string& s = args[i];
    // The first argument that is not a flag, or a lone "-", ends parsing; it and all after it
    // become the rest. A "--" ends it too but is dropped.
    if (s.size() < 2 || s[0] != '-') break;
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {
        i++;
        break;
      }
    }
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s);
    i++;
    std::optional<std::string> value;
    // Splits at the first "=", so "--prompt=a=b" gives "a=b", and "--prompt=" gives an empty
    // value, not a missing one.
    if (size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Help is built in only while no flag of that name is declared.
      if (name == "help" || name == "h") return Outcome::Help;
      return fail("flag provided but not defined: -" + name);
    }
    // The next argument is taken whatever it looks like: "--a --b" sets a to "--b". A repeated
    // flag keeps its last value.
    if (!value && i < args.size()) value = args[i++];
    if (!value) return fail("flag needs an argument: -" + name);
    Flag& f = it->second;
    if (f.isInt) {
      bool range = false;
      if (!parseInt(*value, f.num, range))
        return fail("invalid value " + log::Quote(*value) + " for flag -" + name + ": " +
                    (range ? "value out of range" : "parse error"));
    } else {
      f.text = *value;
    }
    f.given = true;
  }
  rest_.assign(args.begin() + long(i), args.end());
  return Outcome::Ok;
}

std::optional<int64_t> ParseDecimal(const std::string& s, std::string* err) {
  size_t i = !s.empty() && (s[0] == '-' || s[0] == '+') ? 1 : 0;
  bool digits = i < s.size();
  // Checked by hand because strtoll skips leading spaces and stops quietly at trailing text. There
  // are no base prefixes here: "010" is 10, while an Int flag reads it as 8.
  for (size_t k = i; k < s.size(); k++) digits &= s[k] >= '0' && s[k] <= '9';
  if (!digits) {
    if (err) *err = "parsing " + log::Quote(s) + ": invalid syntax";
    return std::nullopt;
  }
  // strtoll sets errno only on failure, so an old ERANGE would otherwise be taken for its own.
  errno = 0;
  char* end = nullptr;
  long long v = strtoll(s.c_str(), &end, 10);
  if (errno == ERANGE) {
    if (err) *err = "parsing " + log::Quote(s) + ": value out of range";
    return std::nullopt;
  }
  return int64_t(v);
}

std::string FlagDisplayName(const FlagHelp& f) {
  std::string n = f.Short.empty() ? "--" + f.Name : "-" + f.Short;
  if (!f.Type.empty()) n += " " + f.Type;
  return n;
}

std::string RenderHelp(const CommandHelp& h) {
  std::string out;
  auto line = [&](const std::string& s) { out += s + "\n"; };
  auto padded = [](std::string s, size_t width) {
    // The max keeps resize from cutting a string longer than the column.
    s.resize(std::max(s.size(), width), ' ');
    return s;
  };
  if (!h.Description.empty()) {
    line(h.Description);
    line("");
  }
  line("Usage: " + h.Usage);
  if (!h.Subcommands.empty()) {
    line("");
    line("Subcommands:");
    size_t w = 0;
    for (const auto& s : h.Subcommands) w = std::max(w, s.Name.size());
    for (const auto& s : h.Subcommands) line("  " + padded(s.Name, w + 2) + s.Description);
    // The command prefix: the first word of the usage, and the second
    // unless it is a placeholder.
    std::string prefix = h.Usage.substr(0, h.Usage.find(' '));
    if (size_t sp = h.Usage.find(' '); sp != std::string::npos) {
      // "app task <subcommand>" gives the prefix "app task", and "app <command>" gives "app".
      // Without a second space the length is huge and substr stops at the end.
      std::string second = h.Usage.substr(sp + 1, h.Usage.find(' ', sp + 1) - sp - 1);
      if (!second.empty() && second[0] != '<' && second[0] != '[') prefix += " " + second;
    }
    line("");
    line("Run \"" + prefix + " <subcommand> --help\" for details.");
  }
  if (!h.Flags.empty()) {
    line("");
    line("Flags:");
    size_t w = 0;
    for (const auto& f : h.Flags) w = std::max(w, FlagDisplayName(f).size());
    for (const auto& f : h.Flags) {
      std::string l = "  " + padded(FlagDisplayName(f), w + 2) + f.Usage;
      // A required flag shows no default, and neither does one whose default is 0 or an empty pair
      // of quotes.
      if (f.Required) l += " (required)";
      else if (!f.Default.empty() && f.Default != "0" && f.Default != "\"\"") l += " (default: " + f.Default + ")";
      line(l);
    }
  }
  if (!h.Positional.empty()) {
    line("");
    line("Positional:");
    line("  " + h.Positional);
  }
  if (!h.Examples.empty()) {
    line("");
    line("Examples:");
    for (const auto& e : h.Examples) line("  " + e);
  }
  if (!h.Notes.empty()) {
    line("");
    line(h.Notes);
  }
  return out;
}

}  // namespace fl::client
