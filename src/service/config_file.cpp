#include "service/config_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>

#include "log/log.h"

namespace fl::service {

namespace fs = std::filesystem;

namespace {

using Json = nlohmann::ordered_json;

// yaml-cpp marks a quoted scalar with the non-specific tag "!" (a plain one
// with "?"); texts of the patch get the same mark, so a text such as "123"
// or "null" is written quoted and read back as a text.
constexpr const char* kQuotedTag = "!";

YAML::Node toYAML(const Json& v) {
  if (v.is_null()) return YAML::Node(YAML::NodeType::Null);
  if (v.is_object()) {
    YAML::Node m(YAML::NodeType::Map);
    for (auto it = v.begin(); it != v.end(); ++it) m[it.key()] = toYAML(*it);
    return m;
  }
  if (v.is_array()) {
    YAML::Node s(YAML::NodeType::Sequence);
    for (const auto& e : v) s.push_back(toYAML(e));
    return s;
  }
  if (v.is_string()) {
    YAML::Node n(v.get<std::string>());
    n.SetTag(kQuotedTag);
    return n;
  }
  // Numbers in their shortest exact form; true and false as they are.
  return YAML::Node(v.dump());
}

void merge(YAML::Node tree, const Json& patch) {
  for (auto it = patch.begin(); it != patch.end(); ++it) {
    if (it->is_object()) {
      YAML::Node sub = tree[it.key()];
      YAML::Node target = sub.IsMap() ? sub : YAML::Node(YAML::NodeType::Map);
      merge(target, *it);
      tree[it.key()] = target;
    } else {
      tree[it.key()] = toYAML(*it);
    }
  }
}

void emit(YAML::Emitter& out, const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Map:
      out << YAML::BeginMap;
      for (auto it = n.begin(); it != n.end(); ++it) {
        out << YAML::Key;
        emit(out, it->first);
        out << YAML::Value;
        emit(out, it->second);
      }
      out << YAML::EndMap;
      break;
    case YAML::NodeType::Sequence:
      out << YAML::BeginSeq;
      for (const auto& e : n) emit(out, e);
      out << YAML::EndSeq;
      break;
    case YAML::NodeType::Scalar:
      if (n.Tag() == kQuotedTag) out << YAML::DoubleQuoted;
      out << n.Scalar();
      break;
    default:
      out << YAML::Null;
  }
}

// Writes data to path through a new descriptor of mode 0600 (also when the
// file existed with a wider mode), flushed to disk.
Status writePrivate(const std::string& path, const std::string& data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Err(strerror(errno));
  Status st = Ok();
  if (::fchmod(fd, 0600) != 0) st = Err(strerror(errno));
  size_t off = 0;
  while (st && off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) st = Err(n < 0 ? strerror(errno) : "short write");
    else off += size_t(n);
  }
  if (st && ::fsync(fd) != 0) st = Err(strerror(errno));
  if (::close(fd) != 0 && st) st = Err(strerror(errno));
  return st;
}

// The file's content; "" when it does not exist.
Result<std::string> readFile(const std::string& path, bool& exists) {
  exists = false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::string();
    return Err(strerror(errno));
  }
  exists = true;
  std::string out;
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return Err(strerror(e));
    }
    if (n == 0) break;
    out.append(buf, size_t(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

namespace {

// The previous file as the backup keeps it. A password that the new file no
// longer has does not stay on disk in the backup (a former password in clear
// text would outlive its change there): the backup takes the new file's
// password, everything else as it was. Nothing else differs: the former text
// itself, unless its password changed.
std::string backupOf(const std::string& former, const std::optional<YAML::Node>& formerPassword,
                     const YAML::Node& newTree) {
  if (!formerPassword) return former;
  YAML::Node now = newTree["password"];
  if (now && now.IsScalar() && formerPassword->IsScalar() && now.Scalar() == formerPassword->Scalar()) return former;
  YAML::Node tree = YAML::Load(former);
  if (now) tree["password"] = YAML::Clone(now);
  else tree.remove("password");
  YAML::Emitter out;
  emit(out, tree);
  return std::string(out.c_str()) + "\n";
}

// Replaces path with data through "<path>.tmp" so a failed write (a full
// disk) leaves the former file as it was.
Status replaceFile(const std::string& path, const std::string& tmp, const std::string& data) {
  std::error_code ec;
  if (auto st = writePrivate(tmp, data); !st) {
    fs::remove(tmp, ec);
    return st;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    std::string e = strerror(errno);
    fs::remove(tmp, ec);
    return Err(e);
  }
  return Ok();
}

}  // namespace

Status WriteConfigPatch(const std::string& path, const Json& patch, const std::string& seedPath) {
  std::error_code ec;
  fs::path dir = fs::path(path).parent_path();
  if (!dir.empty()) {
    fs::create_directories(dir, ec);
    if (ec) return Err("failed to create config directory: " + ec.message());
  }
  bool exists = false;
  auto content = readFile(path, exists);
  if (!content) return Err("failed to read config file: " + content.error());
  if (!exists && !seedPath.empty() && seedPath != path) {
    bool seedExists = false;
    if (auto seed = readFile(seedPath, seedExists); seed && seedExists) *content = std::move(*seed);
  }

  YAML::Node tree(YAML::NodeType::Map);
  std::optional<YAML::Node> formerPassword;  // a copy: merging changes the tree in place
  if (!content->empty()) {
    try {
      YAML::Node root = YAML::Load(*content);
      if (root.IsMap()) {
        tree = root;
        const YAML::Node& read = root;  // a lookup that adds no key
        if (read["password"]) formerPassword = YAML::Clone(read["password"]);
      } else if (!root.IsNull()) {
        throw std::runtime_error("the document is not a mapping");
      }
    } catch (const std::exception& e) {
      log::Warn("failed to parse existing config.yaml, starting fresh", {{"err", e.what()}});
    }
  }

  std::string text;
  try {
    if (!patch.is_null()) merge(tree, patch);
    YAML::Emitter out;
    emit(out, tree);
    if (!out.good()) return Err(std::string("failed to marshal config: ") + out.GetLastError());
    text = std::string(out.c_str()) + "\n";
  } catch (const std::exception& e) {
    return Err(std::string("failed to marshal config: ") + e.what());
  }

  // The new content is on disk before anything is replaced: a write that
  // fails there (a full disk) changes neither the file nor its backup.
  std::string tmp = path + ".tmp";
  if (auto st = writePrivate(tmp, text); !st) {
    fs::remove(tmp, ec);
    return Err("failed to write temp config: " + st.error());
  }
  if (exists) {
    Status st = Ok();
    try {
      st = replaceFile(path + ".bak", path + ".bak.tmp", backupOf(*content, formerPassword, tree));
    } catch (const std::exception& e) {
      st = Err(e.what());
    }
    if (!st) log::Warn("failed to backup config.yaml", {{"err", st.error()}});
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    std::string e = strerror(errno);
    fs::remove(tmp, ec);
    return Err("failed to rename config file: " + e);
  }
  return Ok();
}

}  // namespace fl::service
