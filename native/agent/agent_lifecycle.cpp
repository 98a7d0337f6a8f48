/*
 * Ends a connected agent when its start is not confirmed in time or the application exits, and
 * takes the confirmation that prevents the first. The watchdog thread and the "update-ready"
 * request meet in the shared BootRecord: answer_update_ready sets its confirmed flag, and
 * watch_engine_start polls that flag along with the Bridge's current generation. If neither
 * retires the watch before the wait runs out, the agent is disconnected and the pages get a
 * message. On exit, the agent is asked first and disconnected only at the final event.
 */
#include "agent/agent_lifecycle.h"

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "core/json/json_writer.h"
#include "framework/events.h"
#include "localization/translation.h"
#include "agent/boot_record.h"
#include "agent/bridge.h"
#include "agent/channel_writer.h"
#include "profile/ui_locale.h"
#include "updates/trial.h"

namespace mb {
namespace {

constexpr char kNotReadyReason[] = "it did not confirm its start within 180 seconds.";
constexpr char kRecoveryText[] = "The engine did not finish starting. Recovery needs attention: {0}";
constexpr char kNotFinishedText[] =
    "The updated engine did not finish starting. Reopen the app to recover the previous version.";

// `span` on the monotonic clock, resumed after a signal.
void sleep_monotonic(std::chrono::nanoseconds span) {
  auto const seconds = std::chrono::duration_cast<std::chrono::seconds>(span);
  timespec remaining{static_cast<time_t>(seconds.count()), static_cast<long>((span - seconds).count())};
  // clock_nanosleep returns its error instead of setting errno, and on EINTR writes the unslept
  // time back into remaining, so a signal neither shortens nor restarts the wait.
  while (clock_nanosleep(CLOCK_MONOTONIC, 0, &remaining, &remaining) == EINTR) {
  }
}

// True once this watch has nothing left to do: its generation is no longer current, or its boot
// was confirmed.
bool retired(Bridge const& bridge, std::uint64_t generation, BootRecord const& record) {
  return !bridge.is_current(generation) || record.confirmed.load();
}

}  // namespace

std::optional<int> disconnect_agent(Bridge& bridge) { return bridge.disconnect(); }

void report_disconnect(std::string_view reason) {
  // The precision bounds the print because a string_view need not end in a null.
  std::fprintf(stderr, "Disconnected the agent service: %.*s\n", static_cast<int>(reason.size()), reason.data());
  std::fflush(stderr);
}

void watch_engine_start(Bridge& bridge, std::uint64_t generation, BootRecord const& record,
                        std::chrono::nanoseconds wait, std::function<TranslationTable()> const& load_table,
                        std::function<void(std::string message)> const& tell_pages) {
  constexpr std::chrono::nanoseconds kCheckEvery = std::chrono::seconds(1);
  // The last sleep is cut to what is left: a wait of 2.5 seconds sleeps 1, 1 and 0.5.
  for (auto left = wait; left > std::chrono::nanoseconds::zero(); left -= kCheckEvery) {
    if (retired(bridge, generation, record)) return;
    sleep_monotonic(std::min(left, kCheckEvery));
  }
  auto const launch = bridge.hold_launch();
  // Checked again under the hold, since the state may have changed during the last sleep or while
  // waiting for the hold. The disconnect below takes no generation, so without this it could end a
  // newer agent.
  if (retired(bridge, generation, record)) return;
  report_disconnect(kNotReadyReason);
  disconnect_agent(bridge);
  TranslationTable const table = load_table();
  std::string message = translate(table, kNotFinishedText);
  // Read once more because answer_update_ready sets the flag without taking the launch hold.
  if (record.selection.trial && !record.confirmed.load()) {
    if (auto reported = updates::report_trial_failure(*record.update_runtime, record.boot_id); !reported) {
      message = translate_with_args(table, kRecoveryText, {reported.error().text()});
    }
  }
  tell_pages(std::move(message));
}

void engine_start_watchdog(fw::AppHandle app, std::shared_ptr<Bridge> bridge, std::uint64_t generation,
                           std::shared_ptr<BootRecord> record) {
  watch_engine_start(
      *bridge, generation, *record, kWatchdogWait, [&] { return load_ui_locale(app); },
      [&](std::string message) {
        json::Object payload{{"message", std::move(message)}, {"type", "service-error"}};
        (void)fw::emit(app, "pinewell:event", json::to_compact(json::Value(std::move(payload))),
                       fw::EventClass::notice);
      });
}

void on_run_event(fw::AppHandle const&, fw::RunEvent& event, std::shared_ptr<Bridge> const& bridge) {
  switch (event.kind()) {
    case fw::RunEventKind::ExitRequested: {
      if (bridge->quitting()) return;
      json::Object quit{{"type", "app-quit"}};
      // The agent answers with "quit" or "relaunch"; without it the exit goes ahead.
      if (send_app_message(*bridge, json::Value(std::move(quit)))) event.prevent_exit();
      return;
    }
    case fw::RunEventKind::Exit:
      bridge->set_quitting();
      disconnect_agent(*bridge);
      return;
    default:
      return;
  }
}

HostReply answer_update_ready(Bridge& bridge, json::Value const& args) {
  std::string version;
  if (auto const* member = args.find("version"); member && member->as_string()) version = member->string();
  std::shared_ptr<BootRecord> record = bridge.boot();
  if (!record) return unexpected(Error{"Native update boot is not initialized"});
  if (version != record->selection.version) {
    return unexpected(Error{"Native startup version does not match the verified release."});
  }
  // A trial is confirmed before the flag is set, so a failure leaves the watchdog running. A
  // repeated request skips this step and gets the same answer.
  if (record->selection.trial && !record->confirmed.load()) {
    if (auto confirmed = updates::confirm_trial_ready(*record->update_runtime, record->boot_id); !confirmed) {
      return unexpected(std::move(confirmed).error());
    }
  }
  record->confirmed.store(true);
  return json::Value(json::Object{{"ready", true}, {"version", record->selection.version}});
}

}  // namespace mb
