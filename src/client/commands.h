// The command groups of the command-line client: `task` (scheduled tasks)
// and `rag` (earlier conversations). Each returns the exit code: 0 after a
// successful request or an asked-for help page, 1 after any failure.
#pragma once

#include <string>
#include <vector>

#include "client/frame.h"

namespace fl::client {

int RunTaskCommand(Invocation& inv, const std::vector<std::string>& args);
int RunRAGCommand(Invocation& inv, const std::vector<std::string>& args);

// Help pages, for the golden tests.
const CommandHelp& TaskGroupHelp();
const CommandHelp& TaskHelp(const std::string& sub);
const CommandHelp& RAGGroupHelp();
const CommandHelp& RAGHelp(const std::string& sub);

// A prompt given as "@path" is read from that file, which must lie inside
// the project folder (symbolic links resolved); any other value is used as
// it stands.
Result<std::string> ReadFlagOrFile(const std::string& value, const std::string& project);
// Flags moved before the positional arguments, both keeping their order.
std::vector<std::string> ReorderFlagsFirst(const std::vector<std::string>& args);

}  // namespace fl::client
