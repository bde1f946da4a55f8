// The workspace routes: the current project, roots and recent projects,
// folder listings, reading, changing and uploading files. The work lives in
// src/workspace; these handlers adapt HTTP to it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "handler/json.h"
#include "handler/route.h"
#include "http/types.h"

namespace fl::handler {

Routes FileRoutes();

// ---- Shared between the workspace handlers --------------------------------
// The request body limit of the workspace: upload.max_size_mb MiB, 10 MiB
// when that is below 1.
size_t WorkspaceBodyLimit(const http::Request& r);
// decodeJSON with the given body limit (kJSONBodyLimit, or the workspace
// body limit for routes that carry file content): a body over it answers
// 400 "InvalidRequestBody" like one that is not JSON.
bool decodeJSONLimited(http::ResponseWriter& w, http::Request& r, Json& out, size_t limit);
// A string member of a body ("" when absent or not a string).
std::string StringField(const Json& body, std::string_view key);

void ServeRoots(http::ResponseWriter& w, http::Request& r);
void ServeProjectSet(http::ResponseWriter& w, http::Request& r);
void ServeRecentProjects(http::ResponseWriter& w, http::Request& r);

void ListDir(http::ResponseWriter& w, http::Request& r);
void ServeProjects(http::ResponseWriter& w, http::Request& r);
void ListFiles(http::ResponseWriter& w, http::Request& r);

void GetFile(http::ResponseWriter& w, http::Request& r);
void ServeLocalFile(http::ResponseWriter& w, http::Request& r);
void ServeFileBatchExists(http::ResponseWriter& w, http::Request& r);
void ServeFileBatchBase64(http::ResponseWriter& w, http::Request& r);

void ServeFileRename(http::ResponseWriter& w, http::Request& r);
void ServeFileWrite(http::ResponseWriter& w, http::Request& r);
void ServeFileDelete(http::ResponseWriter& w, http::Request& r);
void ServeFileBatchDelete(http::ResponseWriter& w, http::Request& r);
void ServeFileCreate(http::ResponseWriter& w, http::Request& r);
void ServeDirCreate(http::ResponseWriter& w, http::Request& r);
void ServeFileMove(http::ResponseWriter& w, http::Request& r);
void ServeFileCopy(http::ResponseWriter& w, http::Request& r);

void UploadFile(http::ResponseWriter& w, http::Request& r);

}  // namespace fl::handler
