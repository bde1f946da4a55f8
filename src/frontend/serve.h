// Serving the web client: the built-in tree (or a "public" folder that
// replaces it), single files with ranges and conditional requests, the start
// page, the project dialog page, the health probe and the Android package.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "handler/route.h"
#include "http/content.h"
#include "http/types.h"

namespace fl::frontend {

using http::FileRef;
using http::ServeContent;
using http::TypeByExtension;

// A tree of web client files addressed by slash-separated relative names.
//
// Beside a file the tree may hold pre-compressed copies of it ("name.br",
// "name.gz"), which are answered instead when the client accepts them, and
// at its root the list "immutable.txt" (one name a line) of the files whose
// names carry a hash of their content: those may be cached for good.
class WebFS {
 public:
  virtual ~WebFS() = default;
  virtual FileRef Open(const std::string& name) const = 0;
  // True when name is in the tree's list of content-hashed files.
  virtual bool Immutable(const std::string& name) const;
};

// The name of a tree's list of content-hashed files.
inline constexpr const char* kImmutableList = "immutable.txt";
// Whether name is a line of list (a file's text, lines ended by "\n").
bool ListedIn(std::string_view list, std::string_view name);

// The built-in tree: embedded files under "dist/".
std::shared_ptr<const WebFS> EmbeddedFS();
// A folder on disk. Names with "..", "." or empty segments are refused, and
// so is anything that leaves the folder once symbolic links are followed.
std::shared_ptr<const WebFS> DiskFS(std::string root);

// True when the working folder holds a folder named "public".
bool DiskPublicExists();
// The "public" folder when it exists now, else the built-in tree.
std::shared_ptr<const WebFS> GetFS();


// Answers a file of a tree: 404 "404 page not found" for a missing file or a
// folder; otherwise standard content serving of the file or of the
// pre-compressed copy the request's Accept-Encoding prefers (with "Vary:
// Accept-Encoding" whenever a copy exists), cached for a year as immutable
// when the tree lists it as content-hashed, else revalidated on every use.
void ServeFileFromFS(http::ResponseWriter& w, http::Request& r, const WebFS& fs, const std::string& name);
// A static folder route: the path after prefix names a file in the folder
// subdir of fs. Folders are never listed.
http::Handler FileServer(std::shared_ptr<const WebFS> fs, std::string prefix, std::string subdir);

void ServeIndex(http::ResponseWriter& w, http::Request& r);
// The start page, as "/" answers it (also the GET of "/login").
void ServeStartPage(http::ResponseWriter& w, http::Request& r);
void ServeProjectDialog(http::ResponseWriter& w, http::Request& r);
void ServeHealth(http::ResponseWriter& w, http::Request& r);
void ServeAPK(http::ResponseWriter& w, http::Request& r);

// The rows this module serves: "/", "/dialog/project", "/api/health",
// "/api/apk" and the static folders ("/assets/" from the tree GetFS gives
// now; "/css/" and "/js/" from web/ only when no "public" folder exists).
handler::Routes Routes();

}  // namespace fl::frontend
