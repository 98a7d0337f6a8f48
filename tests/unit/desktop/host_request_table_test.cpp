/*
 * Pins the table of native requests: which method names exist, on which thread each one runs, and
 * that each has a handler. The tests build the table afresh, look entries up by name and, for one
 * method, call the handler directly without a running application.
 */
#include "desktop/host_dispatcher.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

namespace mb {
namespace {

struct Case {
  std::string_view method;
  HostThread thread;
};
// A method added to or removed from the table must be changed here too, or the size check fails.
constexpr Case kCases[] = {
    {"quit", HostThread::Main},           {"relaunch", HostThread::Main},
    {"reveal", HostThread::Main},         {"surface", HostThread::Main},
    {"clipboard", HostThread::Main},      {"update-ready", HostThread::Main},
    {"frontend-root", HostThread::Main},  {"open-external", HostThread::Main},
    {"window-create", HostThread::Main},  {"window-op", HostThread::Main},
    {"window-geometry", HostThread::Main}, {"open-with-dialog", HostThread::Main},
    {"memory", HostThread::Blocking},     {"dialog-open", HostThread::Blocking},
    {"dialog-save", HostThread::Blocking}, {"error-dialog", HostThread::Blocking},
};

TEST(HostRequestTable, EveryMethodRunsWhereItMayBlockNobody) {
  HostRequestTable const table = desktop_host_requests();
  // With the lookups below, equal sizes mean the table holds no method missing from this list.
  EXPECT_EQ(table.methods.size(), std::size(kCases));
  for (auto const& c : kCases) {
    HostMethod const* entry = table.find(c.method);
    ASSERT_NE(entry, nullptr) << c.method;
    EXPECT_EQ(entry->thread, c.thread) << c.method;
    EXPECT_TRUE(entry->handler) << c.method;
  }
}

TEST(HostRequestTable, NamesMatchExactly) {
  HostRequestTable const table = desktop_host_requests();
  EXPECT_EQ(table.find("Quit"), nullptr);
  // An empty name finds nothing, rather than matching some first or default entry.
  EXPECT_EQ(table.find(""), nullptr);
  EXPECT_EQ(unsupported_operation_text("Quit"), "Unsupported native operation: Quit");
}

TEST(HostRequestTable, OpenWithDialogPointsToTheNativePicker) {
  HostRequestTable const table = desktop_host_requests();
  fw::AppHandle const app(nullptr);
  std::shared_ptr<Bridge> const bridge;
  std::string const method = "open-with-dialog";
  json::Value const args;
  std::string const args_text;
  // The handle is null and the bridge empty, so this handler has to answer without using either.
  HostReply reply = table.find(method)->handler(HostCall{app, bridge, method, args, args_text});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().text(), "This system uses the native application picker.");
}

}  // namespace
}  // namespace mb
