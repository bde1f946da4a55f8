// The settings the browser reads and changes: the answer with its secrets
// masked, and the patch (a partial JSON object) with its closed set of keys,
// its value checks and its application to a configuration record. Plain
// functions over values; the route, the lock and the file live in
// handler/config.cpp.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "handler/json.h"
#include "model/config.h"

namespace fl::handler {

// A stored key as the browser sees it: "" stays "", 1 to 7 bytes become
// "****", longer keys keep their first 4 and last 3 bytes around "***".
// Every masked form holds "***", which the patch refuses, so a key is only
// ever sent back when the user typed a new one.
std::string MaskSecret(const std::string& key);

// The settings answer for a live configuration.
Json ConfigView(const model::Config& c, bool hasPassword, const std::string& version);

// One refusal of a patch: the answer's `error` code, its English message
// and the dotted key it is about ("" when it is about the whole patch).
struct PatchProblem {
  std::string error;
  std::string message;
  std::string field;
};

// The dotted leaf keys of a patch in the patch's order. An object value is
// descended into; anything else is a leaf. The first key outside the
// patchable set is refused with "forbidden_field".
Result<std::vector<std::string>> PatchLeaves(const Json& patch, PatchProblem* problem);

// Checks every leaf of a patch against its kind and its rule, with live as
// the configuration the patch would change; agentIDs are the known agents
// in list order (nullopt: no agent list yet, default_agent is not checked).
std::optional<PatchProblem> CheckPatch(const Json& patch, const model::Config& live,
                                       const std::optional<std::vector<std::string>>& agentIDs);

// Copies every leaf of a checked patch into c (CheckPatch refuses a fraction
// for an integer setting). Values are taken as given: the start-up defaults
// are not applied.
void ApplyPatch(model::Config& c, const Json& patch);

// The patch as it goes into the configuration file: integer settings as
// integers (a 12.0 of the patch would be written "12.0", which the start-up
// reader refuses for an integer), every other leaf as it came.
Json PatchForFile(const Json& patch);

// The leaves that only take effect at the next start, sorted.
std::vector<std::string> ColdFields(const std::vector<std::string>& leaves);

}  // namespace fl::handler
