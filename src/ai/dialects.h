// The command-line backends of the kinds whose output is not the common
// stream-JSON dialect (kimi, opencode, mimo, codex, deepseek, pi, vecli):
// each kind's folder picks its parser or runner, and RegisterDialectBackends
// announces them to the backend factory.
#pragma once

#include "ai/contract.h"
#include "ai/factory.h"

namespace fl::ai {

AIBackendPtr newKimiCLIBackend();
AIBackendPtr newOpenCodeCLIBackend();
AIBackendPtr newMimoCLIBackend();
AIBackendPtr newCodexCLIBackend();
AIBackendPtr newDeepSeekCLIBackend();
AIBackendPtr newPiCLIBackend(const AgentAPIKeyLoader& keys);
AIBackendPtr newVeCLICLIBackend();

// Registers the seven with the backend factory; every kind but codex,
// opencode and vecli is wrapped in the auto-resume backend. Called from the
// kinds' registration at start-up; later calls do nothing.
void RegisterDialectBackends();

}  // namespace fl::ai
