/*
 * Streams file changes to clients as server-sent events and answers requests for code outlines,
 * zip downloads and JPEG thumbnails. The handlers check the request, resolve its paths and leave
 * the heavy work to the workspace library; when a checking helper comes back false or empty, the
 * answer is already written and the caller just returns. The watch stream opens with an event
 * carrying a client id, and a later update request sends that id back to point the same stream at
 * another folder or file. State that outlives a request, the dependencies and the count of running
 * outlines, is held by the handler closures in the route table.
 */
#include "handler/files_extras.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "handler/helpers.h"
#include "handler/json.h"
#include "log/log.h"
#include "model/files.h"
#include "platform/random.h"
#include "workspace/archive.h"
#include "workspace/outline.h"
#include "workspace/reading.h"
#include "workspace/thumbnail.h"
#include "workspace/watcher.h"

namespace fl::handler {

namespace {

// Limits the paths named in the request, not the files found below them: 1000 pass, 1001 answer
// 400.
constexpr size_t kMaxArchivePaths = 1000;

// False when the file cannot be opened. An empty file is a success, and earlier content of out is
// replaced.
bool readWholeFile(const std::string& path, std::string& out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  out.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  return !f.bad();
}

// "/w/a.cpp" gives "a.cpp"; a path without a slash comes back whole.
std::string baseOf(const std::string& p) {
  auto slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// The watched folder and file of a stream or update: the folder defaults to
// the project itself, an empty file means none. False when an answer
// (403) has been written.
bool resolveWatchPaths(http::ResponseWriter& w, const http::Request& r, const std::string& project,
                       const std::string& dir, const std::string& file, std::string& absDir, std::string& absFile) {
  auto d = validateAndResolvePath(w, r, project, dir.empty() ? "." : dir);
  if (!d) return false;
  absDir = *d;
  // Cleared up front, so that without a file the caller gets "" whatever the string held before.
  absFile.clear();
  if (!file.empty()) {
    auto f = validateAndResolvePath(w, r, project, file);
    if (!f) return false;
    absFile = *f;
  }
  return true;
}

// The empty line at the end makes the receiver dispatch the event. A raw newline in data would end
// the field early, so callers pass JSON, which escapes newlines inside strings.
std::string sseBlock(const std::string& event, const std::string& data) {
  return "event: " + event + "\ndata: " + data + "\n\n";
}

// Holds the request for as long as the stream lives. Each refusal comes before the 200 goes out,
// because the status cannot change afterwards. The loop ends when the queue is closed, the request
// is cancelled or a flush fails.
void serveFileWatchSSE(const FileExtrasDeps& deps, http::ResponseWriter& w, http::Request& r) {
  if (!requireMethod(w, r, {"GET"})) return;
  auto project = requireProject(w, r);
  if (!project) return;
  if (!deps.watcher || !deps.watcher->Running()) return writeLocalizedErrorf(w, r, 503, "FileWatcherNotAvailable");
  std::string dirQ = r.Query("dir"), fileQ = r.Query("file");
  std::string absDir, absFile;
  if (!resolveWatchPaths(w, r, *project, dirQ, fileQ, absDir, absFile)) return;

  std::string id = NewWatchClientID();
  // Registration comes before UpdateWatch, which names the client by this id. A null queue means
  // there is nothing to undo, so the guard below is built after the test.
  auto queue = deps.watcher->RegisterClient(id);
  if (!queue) return writeLocalizedErrorf(w, r, 503, "FileWatcherNotAvailable");
  // Takes the client off the watcher on each way out from here, a failed first flush included. The
  // plain reference stays valid because deps holds a shared pointer to the watcher.
  struct Unregister {
    workspace::FileWatcher& fw;
    std::string id;
    ~Unregister() { fw.UnregisterClient(id); }
  } unregister{*deps.watcher, id};
  // Set before the client learns its id: an update can then only arrive later, and this first
  // watch cannot overwrite it.
  deps.watcher->UpdateWatch(id, absDir, absFile);

  auto& h = w.Header();
  h.Set("Content-Type", "text/event-stream");
  h.Set("Cache-Control", "no-cache");
  h.Set("Connection", "keep-alive");
  w.WriteHeader(200);
  w.Write(sseBlock("connected", EncodeJSON(Json{{"clientId", id}})));
  if (!w.Flush()) return;
  log::Debug("file watch SSE connected", {{"clientId", id}, {"dir", dirQ}, {"file", fileQ}});

  // A fixed deadline that events do not move. With 30 seconds, a heartbeat stays due at second 30
  // even when a change was sent at second 29.
  auto nextBeat = Clock::now() + deps.heartbeat;
  for (;;) {
    workspace::WatchEvent ev;
    auto res = queue->PopUntil(ev, nextBeat, r.ctx);
    if (res == PopResult::Closed) return;  // the watcher stopped
    // The context is tested as well, so a request that ended while an event or a timeout was being
    // returned gets no further write.
    if (res == PopResult::Cancelled || r.ctx->Done()) {
      log::Debug("file watch SSE disconnected", {{"clientId", id}});
      return;
    }
    if (res == PopResult::Timeout) {
      w.Write(sseBlock("heartbeat", "{}"));
      // Counted from now rather than from the old deadline, so a late wake-up does not lead to a
      // burst of heartbeats.
      nextBeat = Clock::now() + deps.heartbeat;
    } else {
      w.Write(sseBlock(ev.type, EncodeJSON(Json{{"type", ev.type}, {"path", ev.path}})));
    }
    if (!w.Flush()) {
      log::Debug("file watch SSE disconnected", {{"clientId", id}});
      return;
    }
  }
}

// Points an open stream at a new folder and file. Both are replaced together: an omitted dir
// becomes the project folder and an omitted file becomes none, instead of keeping their earlier
// values.
void serveFileWatchUpdate(const FileExtrasDeps& deps, http::ResponseWriter& w, http::Request& r) {
  if (!requireMethod(w, r, {"PUT"})) return;
  auto project = requireProject(w, r);
  if (!project) return;
  log::Debug("file watch update received", {{"projectPath", *project}});
  if (!deps.watcher || !deps.watcher->Running()) return writeLocalizedErrorf(w, r, 503, "FileWatcherNotAvailable");
  Json body;
  if (!decodeJSON(w, r, body)) return;
  // Absent and null leave out as it is, here empty; any other type that is not a string is
  // refused. So a file of null means no file, while a file of 5 answers 400.
  auto field = [&](const char* key, std::string& out) {
    const Json* v = FieldFold(body, key);
    if (!v || v->is_null()) return true;
    if (!v->is_string()) return false;
    out = v->get<std::string>();
    return true;
  };
  std::string id, dir, file;
  // The object test stands first so that the lookups run on objects alone.
  if (!body.is_object() || !field("clientId", id) || !field("dir", dir) || !field("file", file)) {
    return writeLocalizedErrorf(w, r, 400, "InvalidRequestBody");
  }
  if (id.empty()) return writeLocalizedErrorf(w, r, 400, "ClientIdRequired");
  std::string absDir, absFile;
  if (!resolveWatchPaths(w, r, *project, dir, file, absDir, absFile)) return;
  deps.watcher->UpdateWatch(id, absDir, absFile);
  writeJSON(w, 200, Json{{"ok", true}});
}

// Outlines computed at this moment, bounded by kMaxConcurrentOutlines.
struct OutlineSlots {
  // Each increment needs exactly one decrement, or a slot stays taken for the life of the counter.
  // It may pass the limit for a moment, while a refused request has yet to take its own count
  // back.
  std::atomic<int> busy{0};
};

void serveFileSymbols(OutlineSlots& slots, http::ResponseWriter& w, http::Request& r) {
  if (!requireMethod(w, r, {"GET"})) return;
  if (!requireProject(w, r)) return;
  std::string path = r.Query("path");
  if (path.empty()) return writeLocalizedErrorf(w, r, 400, "MissingPath");
  auto abs = resolveAbsPath(w, r, path);
  if (!abs) return;
  struct stat st;
  if (::stat(abs->c_str(), &st) != 0) {
    // ENOTDIR means that a part on the way is a file, as in a.txt/b; for the client that is a
    // missing file too.
    if (errno == ENOENT || errno == ENOTDIR) return writeLocalizedErrorf(w, r, 404, "FileNotFoundShort");
    return WriteError(w, Internal(std::string("stat: ") + std::strerror(errno)));
  }
  if (S_ISDIR(st.st_mode)) return writeLocalizedErrorf(w, r, 400, "FileNotFoundShort");
  std::string name = baseOf(*abs);
  // Not an error: an empty language with null symbols says there is no outline. Name and size
  // decide it, before a slot is taken or the content is read.
  if (!model::IsTextFile(name) || st.st_size > int64_t(workspace::kMaxOutlineBytes)) {
    return writeJSON(w, 200, Json{{"lang", ""}, {"symbols", nullptr}});
  }
  // Each outline can take a processor for its whole time limit: past a
  // few at once the caller is told to come back rather than queued.
  if (slots.busy.fetch_add(1) >= workspace::kMaxConcurrentOutlines) {
    // fetch_add returns the count before this request. If the limit were 2, requests seeing 0 or 1
    // would go on and one seeing 2 would end here, returning its count by hand because the guard
    // below does not exist yet.
    slots.busy.fetch_sub(1);
    w.Header().Set("Retry-After", "2");
    return writeLocalizedErrorf(w, r, 503, "ServerBusy");
  }
  // Built once the slot is won, it frees the slot on each later return, a failed read included.
  struct Release {
    OutlineSlots& s;
    ~Release() { s.busy.fetch_sub(1); }
  } release{slots};
  std::string content;
  if (!readWholeFile(*abs, content)) return WriteError(w, Internal("read failed"));
  auto res = workspace::ExtractSymbols(name, content);
  // Stays null when the extraction gives no list, which differs from an empty array for a list
  // without entries.
  Json symbols = nullptr;
  if (res.symbols) {
    symbols = Json::array();
    for (const auto& s : *res.symbols) {
      symbols.push_back(
          Json{{"name", s.name}, {"kind", s.kind}, {"line", s.line}, {"endLine", s.endLine}, {"level", s.level}});
    }
  }
  writeJSON(w, 200, Json{{"lang", res.lang}, {"symbols", symbols}});
}

// Checks that can answer with an error run before the 200. Once the zip is under way, a failure
// can only cut it short and be logged.
void serveFileArchive(http::ResponseWriter& w, http::Request& r) {
  if (!requireMethod(w, r, {"POST"})) return;
  Json body;
  if (!decodeJSON(w, r, body)) return;
  std::vector<std::string> paths;
  const Json* list = body.is_object() ? FieldFold(body, "paths") : nullptr;
  if (list && !list->is_null()) {
    if (!list->is_array()) return writeLocalizedErrorf(w, r, 400, "InvalidRequestBody");
    for (const auto& p : *list) {
      if (!p.is_string()) return writeLocalizedErrorf(w, r, 400, "InvalidRequestBody");
      paths.push_back(p.get<std::string>());
    }
  }
  // A missing list, null and an empty array all end here.
  if (paths.empty()) return writeLocalizedErrorf(w, r, 400, "MissingPath");
  if (paths.size() > kMaxArchivePaths) return writeLocalizedErrorf(w, r, 400, "ArchiveFailed");
  std::vector<workspace::ArchiveItem> items;
  bool anyExists = false;
  for (const auto& p : paths) {
    auto abs = resolveAbsPath(w, r, p);
    // One refused path ends the whole request, while a path that merely does not exist is
    // tolerated if another one does.
    if (!abs) return;
    struct stat st;
    anyExists = anyExists || ::stat(abs->c_str(), &st) == 0;
    items.push_back({*abs, p});
  }
  if (!anyExists) return writeLocalizedErrorf(w, r, 400, "ArchiveFailed");

  auto& h = w.Header();
  h.Set("Content-Type", "application/zip");
  h.Set("Content-Disposition", workspace::ContentDispositionAttachment(workspace::ArchiveDownloadName(paths)));
  h.Set("Cache-Control", "no-store");
  w.WriteHeader(200);
  workspace::ArchiveOptions opts;
  // False once the request has ended or the response took fewer bytes than it was given, so a
  // short write counts as a failure.
  opts.sink = [&](std::string_view data) { return !r.ctx->Done() && w.Write(data) == data.size(); };
  // A path under a root can hold links leading out of it, so link targets are held against the
  // roots too. Capturing r by reference works because the archive is written before this handler
  // returns.
  opts.linkTargetAllowed = [&r](const std::string& target) { return isPathUnderAnyRoot(r, target); };
  auto stats = workspace::WriteZipArchive(items, opts);
  if (!stats) {
    log::Warn("archive: write error", {{"err", stats.error()}});
  } else if (stats->aborted) {
    log::Warn("archive: client went away", {{"entries", int64_t(stats->entries)}});
  }
}

void serveFileThumb(http::ResponseWriter& w, http::Request& r) {
  auto project = requireProject(w, r);
  if (!project) return;
  std::string path = r.Query("path");
  if (path.empty()) return WriteError(w, NotFound("path required"));
  auto abs = validateAndResolvePath(w, r, *project, path);
  if (!abs) return;
  struct stat st;
  if (::stat(abs->c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return WriteError(w, NotFound("file not found"));
  // The file is read into memory whole further down, so its size is limited first.
  if (st.st_size > workspace::kMaxThumbFileBytes) return WriteError(w, NotFound("file too large for thumbnail"));
  std::string name = baseOf(*abs);
  if (!workspace::IsThumbnailSource(name) || !model::IsImageFile(name)) {
    return WriteError(w, NotFound("unsupported image format"));
  }
  int size = workspace::ThumbEdgeSize(r.Query("w"));
  std::string data;
  if (!readWholeFile(*abs, data)) {
    log::Debug("thumb: failed to open file", {{"path", *abs}, {"err", std::strerror(errno)}});
    return WriteError(w, NotFound("cannot open file"));
  }
  auto res = workspace::MakeThumbnail(data, size);
  // Only None goes on past the switch, so the JPEG is used only after a success.
  switch (res.error) {
    case workspace::ThumbError::None: break;
    case workspace::ThumbError::Decode:
      log::Debug("thumb: failed to decode image", {{"path", *abs}, {"err", res.cause}});
      return WriteError(w, NotFound("cannot decode image"));
    case workspace::ThumbError::Dimensions: return WriteError(w, NotFound("invalid image dimensions"));
    case workspace::ThumbError::TooManyPixels:
      log::Debug("thumb: image too large to decode", {{"path", *abs}, {"size", res.cause}});
      return WriteError(w, NotFound("image too large for thumbnail"));
    case workspace::ThumbError::Encode:
      log::Debug("thumb: failed to encode JPEG", {{"path", *abs}, {"err", res.cause}});
      return WriteError(w, Internal("jpeg encode: " + res.cause));
  }
  auto& h = w.Header();
  h.Set("Content-Type", "image/jpeg");
  h.Set("Cache-Control", "public, max-age=86400");
  h.Set("Content-Length", std::to_string(res.jpeg.size()));
  w.WriteHeader(200);
  w.Write(res.jpeg);
}

}  // namespace

// Without random bytes the id is the clock's nanoseconds in plain hex, with no dashes, so code
// handling ids must not count on their shape. A 64-bit value takes at most 16 digits and fits the
// buffer.
std::string NewWatchClientID() {
  unsigned char b[16];
  if (!platform::RandomBytes(b, sizeof b)) {
    char buf[32];
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
    std::snprintf(buf, sizeof buf, "%llx", (unsigned long long)ns.count());
    return buf;
  }
  // Cut after digits 8, 12, 16 and 20: 00112233445566778899001122334455 becomes
  // 00112233-4455-6677-8899-001122334455.
  std::string hex = platform::HexEncode(b, sizeof b);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

// Both watch routes capture the same shared copy of the dependencies, so the watcher lives at
// least as long as the handlers do.
Routes FileExtrasRoutes(FileExtrasDeps deps) {
  auto d = std::make_shared<FileExtrasDeps>(std::move(deps));
  return {
      {"/api/file/watch", RouteKind::Gated, [d](http::ResponseWriter& w, http::Request& r) { serveFileWatchSSE(*d, w, r); }},
      {"/api/file/watch/update", RouteKind::Gated,
       [d](http::ResponseWriter& w, http::Request& r) { serveFileWatchUpdate(*d, w, r); }},
      {"/api/file/symbols", RouteKind::Gated,
       [slots = std::make_shared<OutlineSlots>()](http::ResponseWriter& w, http::Request& r) {
         // The counter is made once with the table and shared by copies of the closure, so the
         // limit spans requests instead of starting anew with each.
         serveFileSymbols(*slots, w, r);
       }},
      {"/api/file/archive", RouteKind::Gated, serveFileArchive},
      {"/api/file/thumb", RouteKind::Gated, serveFileThumb},
  };
}

}  // namespace fl::handler
