/*
 * Tests the parts of the worker requests that need no dialog on screen: turning process and host
 * memory into replies, planning a file dialog from loosely typed JSON arguments, and wording its
 * reply and the message box. Wrongly typed arguments are expected to fall back to defaults, not to
 * fail. Only the dialog plan tests touch the disk, through a fixture that makes a small folder
 * tree.
 */
#include "desktop/worker_requests.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/json/json_reader.h"
#include "core/json/json_writer.h"

namespace mb {
namespace {

namespace fs = std::filesystem;

// Dereferences the result unchecked, so pass valid JSON only.
json::Value parse(char const* text) { return std::move(*json::parse(text)); }

TEST(ProcessMetrics, EntriesAreInKibAndHostFiguresInBytes) {
  EXPECT_EQ(json::to_compact(process_metrics_entry(42, 104'857'600)), R"({"memory":{"workingSetSize":102400},"pid":42})");
  // Whole KiB, rounded down: 1023 / 1024 gives 0.
  EXPECT_EQ(json::to_compact(process_metrics_entry(42, 1023)), R"({"memory":{"workingSetSize":0},"pid":42})");

  pid_t const self = getpid();
  struct Case {
    char const* args;
    bool summary;
  };
  // Only the boolean true asks for the summary; the string "true" and the number 1 still get the
  // bare list.
  constexpr Case kCases[] = {{"null", false}, {R"({"summary":false})", false}, {R"({"summary":"true"})", false},
                             {R"({"summary":1})", false}, {R"({"summary":true})", true}};
  for (auto const& c : kCases) {
    // A process id that cannot exist is left out.
    auto reply = process_metrics_reply(parse(c.args), {self, 0x7ffffff0}, HostMemory{8192, 2048});
    // The host's own resident size may move between the two reads: compare the pid only.
    std::string const text = json::to_compact(reply);
    // pid is the last key of an entry, so the closing brace makes the whole number match: 42 would
    // otherwise be found in 421 as well.
    std::string const pid = "\"pid\":" + std::to_string(self) + "}";
    EXPECT_NE(text.find(pid), std::string::npos) << c.args;
    EXPECT_EQ(text.find("\"pid\":2147483632"), std::string::npos) << c.args;
    if (c.summary) {
      // hostUsed is total less available: 8192 - 2048 = 6144.
      EXPECT_TRUE(text.starts_with(R"({"hostTotal":8192,"hostUsed":6144,"processes":[{"memory":)")) << text;
    } else {
      EXPECT_TRUE(text.starts_with(R"([{"memory":{"workingSetSize":)")) << text;
      EXPECT_TRUE(text.ends_with(pid + "]")) << text;
    }
  }
  // More available than total gives 0; an unsigned 1000 - 5000 would wrap round to a huge figure.
  auto over = process_metrics_reply(parse(R"({"summary":true})"), {}, HostMemory{1000, 5000});
  EXPECT_EQ(json::to_compact(over), R"({"hostTotal":1000,"hostUsed":0,"processes":[]})");
}

TEST(ProcessMetrics, MeminfoIsReadInKib) {
  // The MemFree line between the two must be skipped, not taken for the available figure.
  auto memory = parse_meminfo("MemTotal:       16315892 kB\nMemFree:  1 kB\nMemAvailable:    8000000 kB\n");
  EXPECT_EQ(memory.total, 16315892ull * 1024);
  EXPECT_EQ(memory.available, 8000000ull * 1024);
  EXPECT_EQ(parse_meminfo("garbage").total, 0u);
}

class FileDialogPlanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name keeps test processes running at once out of each other's folders.
    base_ = fs::temp_directory_path() / ("mb-dialog-" + std::to_string(getpid()));
    fs::create_directories(base_ / "folder");
    std::ofstream(base_ / "file.txt") << "x";
  }
  void TearDown() override { fs::remove_all(base_); }
  fs::path base_;
};

TEST_F(FileDialogPlanTest, StartingFolderAndProposedName) {
  std::string const base = base_.string();
  struct Case {
    std::string path;
    std::optional<std::string> directory, name;
  };
  // An existing folder is opened as it is; any other path is split into parent and proposed name,
  // even if the parent is missing. Trailing and doubled slashes and single dots go first. A last
  // part of .. or one that is not UTF-8 gives no name but keeps the parent.
  Case const cases[] = {
      {base + "/folder", base + "/folder", std::nullopt},
      {base + "/file.txt", base, "file.txt"},
      {base + "/missing/report.pdf", base + "/missing", "report.pdf"},
      {"/home/u/report.pdf/", "/home/u", "report.pdf"},
      {"/home//u/./report.pdf", "/home/u", "report.pdf"},
      {"report.pdf", std::nullopt, "report.pdf"},
      {"/", "/", std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"/a/..", "/a", std::nullopt},
      {"/a/b\xff", "/a", std::nullopt},
  };
  for (auto const& c : cases) {
    json::Value args = json::Object{{"defaultPath", c.path}};
    auto plan = plan_file_dialog("dialog-open", args);
    EXPECT_EQ(plan.options.directory, c.directory ? std::optional<fs::path>(*c.directory) : std::nullopt) << c.path;
    EXPECT_EQ(plan.options.file_name, c.name) << c.path;
  }
}

TEST_F(FileDialogPlanTest, KindsFiltersAndTitle) {
  struct Case {
    char const* method;
    char const* args;
    fw::FileDialogKind kind;
  };
  // openDirectory wins over multiSelections, entries that are not strings are passed over, and a
  // save dialog ignores both properties.
  constexpr Case kCases[] = {
      {"dialog-open", "null", fw::FileDialogKind::OpenFile},
      {"dialog-open", R"({"properties":["openDirectory","multiSelections"]})", fw::FileDialogKind::OpenFolder},
      {"dialog-open", R"({"properties":["multiSelections",3]})", fw::FileDialogKind::OpenFiles},
      {"dialog-open", R"({"properties":"multiSelections"})", fw::FileDialogKind::OpenFile},
      {"dialog-save", R"({"properties":["openDirectory"]})", fw::FileDialogKind::Save},
  };
  for (auto const& c : kCases) EXPECT_EQ(plan_file_dialog(c.method, parse(c.args)).kind, c.kind) << c.args;

  // Of four filters two remain. The first has nothing left once "*" is dropped, and the last has a
  // string where a list belongs. A filter without a name is called Files.
  auto plan = plan_file_dialog("dialog-open", parse(R"({"title":"","filters":[
      {"extensions":["*"]},
      {"name":"Images","extensions":["png","*",5]},
      {"extensions":["txt"]},
      {"name":3,"extensions":"txt"}]})"));
  EXPECT_EQ(plan.options.title, "");
  ASSERT_EQ(plan.options.filters.size(), 2u);
  EXPECT_EQ(plan.options.filters[0].name, "Images");
  EXPECT_EQ(plan.options.filters[0].extensions, std::vector<std::string>{"png"});
  EXPECT_EQ(plan.options.filters[1].name, "Files");
  EXPECT_EQ(plan.options.filters[1].extensions, std::vector<std::string>{"txt"});
  // An empty title above is kept as given, while one of the wrong type counts as absent.
  EXPECT_EQ(plan_file_dialog("dialog-open", parse(R"({"title":5})")).options.title, std::nullopt);
}

TEST(FileDialogReply, CanceledOrEveryChosenPath) {
  EXPECT_EQ(json::to_compact(file_dialog_reply({})), R"({"canceled":true,"filePath":null,"filePaths":[]})");
  // filePath repeats the first choice. The byte FF is not valid UTF-8, so the reply carries the
  // replacement character, EF BF BD, in its place.
  EXPECT_EQ(json::to_compact(file_dialog_reply({"/a/x", "/b/\xffy"})),
            "{\"canceled\":false,\"filePath\":\"/a/x\",\"filePaths\":[\"/a/x\",\"/b/\xEF\xBF\xBDy\"]}");
}

TEST(MessageBoxText, DefaultsOnlyForMissingOrWrongTypes) {
  struct Case {
    char const* args;
    char const* title;
    char const* message;
  };
  // An empty title is a string and stays empty. Percent signs and tags must come through
  // unchanged, neither formatted nor read as markup.
  constexpr Case kCases[] = {
      {"null", "Marrowbay", "Unknown error"},
      {R"({"title":"","message":"%s %n <b>x</b>"})", "", "%s %n <b>x</b>"},
      {R"({"title":1,"message":false})", "Marrowbay", "Unknown error"},
  };
  for (auto const& c : kCases) {
    auto text = message_box_text(parse(c.args));
    EXPECT_EQ(text.title, c.title);
    EXPECT_EQ(text.message, c.message);
  }
}

}  // namespace
}  // namespace mb
