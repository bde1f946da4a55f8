/*
 * Turns the summarising settings into chat summary options whose updates go out through the event
 * hub.
 */
#include "server/app.h"

namespace fl::server {

chat::ChatSummaries::Options ChatSummaryOptions(const model::SummarizeConfig& sc,
                                                const std::shared_ptr<chat::EventHub>& hub) {
  chat::ChatSummaries::Options o;
  o.Enabled = model::IsChatSummaryEnabled(sc);
  // Captures the shared pointer by value, which keeps the hub alive while the callback exists.
  o.Announce = [hub](const chat::SummaryUpdate& u) { hub->EmitSummary(u); };
  return o;
}

}  // namespace fl::server
