/*
 * Works out, ahead of any spawn, what a launch will start and from where. locate_launch_folders
 * runs first and yields the runtime folder and the data directory. plan_boot takes both, has
 * update_runtime_of check the installation and build the shared update runtime, then selects a
 * release under a fresh boot id and packs the results into a BootRecord. The first failure ends
 * the chain and comes back as an Error text fit to show.
 */
#include "agent/boot_plan.h"

#include <fcntl.h>

#include <system_error>
#include <utility>

#include "context/app_context.h"
#include "core/files.h"
#include "core/unicode.h"
#include "core/utf8_error.h"
#include "core/uuid.h"
#include "agent/startup_trace.h"
#include "profile/data_dir.h"
#include "updates/backup/stopped_on_disk.h"
#include "updates/boot_selection.h"
#include "updates/runtime_descriptor.h"
#include "updates/trial.h"

namespace mb {
namespace {

namespace fs = std::filesystem;

// For messages only: bytes that are not UTF-8 are replaced, so the result may no longer name the
// file. File access uses the path itself.
std::string display(fs::path const& path) { return utf8_lossy(path.native()); }

std::string error_text(std::error_code const& error) { return OsError{error.value()}.text(); }

// The system's description of a failure to make the data directory, then,
// for a full, failing or read-only disk, which disk and what to do.
std::string data_dir_error_text(fs::path const& data_dir, std::error_code const& error) {
  // The errno travels as an update error so that the update component's disk explanation serves
  // here too; when it has none, the system's text stands alone.
  auto const explained = updates::explain_stopped_start(data_dir.native(), UpdateError::io_errno(error.value()));
  return error_text(error) + (explained.explained() ? ". " + explained.detail() : "");
}

Unexpected<Error> fail(std::string text) { return unexpected(Error{std::move(text)}); }

Result<std::string> read_trust_key(fs::path const& file) {
  auto opened = open_file(file.native(), O_RDONLY);
  if (!opened) return unexpected(opened.error());
  auto text = read_whole(opened->get());
  if (!text) return unexpected(text.error());
  // Refused here, before parse_update_key sees the text, so a damaged file is reported as a read
  // failure of the key.
  if (!is_valid_utf8(*text)) return unexpected(Error{"stream did not contain valid UTF-8"});
  return std::move(*text);
}

// The installed runtime's checked descriptor and trust key over the data
// directory: the context of every update operation of this launch.
Result<std::shared_ptr<updates::UpdateRuntime>> update_runtime_of(fs::path const& installed, fs::path const& data_dir) {
  write_startup_trace("read-runtime-inventory");
  auto descriptor = updates::read_runtime_descriptor((installed / "native-runtime.json").native());
  if (!descriptor) {
    // Explained against the directory as named, since its links are resolved only further down.
    return fail("Read installed runtime inventory: " +
                updates::explain_stopped_start(data_dir.native(), std::move(descriptor).error()).text());
  }

  write_startup_trace("read-runtime-trust");
  auto trust_text = read_trust_key(installed / "payload/trust/update-public.pem");
  if (!trust_text) return fail("Read installed runtime trust key: " + trust_text.error().text());

  write_startup_trace("construct-update-runtime");
  auto key = updates::parse_update_key(*trust_text);
  if (!key) return fail(key.error().text());
  // The descriptor must pass before the data directory is looked at, because the storage root is
  // derived from both.
  if (auto checked = updates::check_runtime_descriptor(*descriptor); !checked) return fail(checked.error().text());
  // Links above the data directory (a linked home, a managed ~/.local/share)
  // are the user's: resolved once here, the no-link rules hold from the data
  // directory down. Should its parent have vanished, the check reports the path as named.
  auto resolved_dir = with_canonical_ancestors(data_dir);
  fs::path const checked_dir = resolved_dir ? *resolved_dir : data_dir;
  auto real_data_dir = updates::ensure_real_directory(checked_dir.native(), true);
  if (!real_data_dir) {
    return fail(updates::explain_stopped_start(checked_dir.native(), std::move(real_data_dir).error()).text());
  }
  auto payload_root = updates::ensure_real_directory((installed / "payload").native(), false);
  if (!payload_root) return fail(payload_root.error().text());
  auto runtime = std::make_shared<updates::UpdateRuntime>();
  runtime->data_dir = std::move(*real_data_dir);
  // The order of these assignments matters: this call needs data_dir already set and the
  // descriptor not yet moved away, which happens two lines below.
  runtime->storage_root = updates::update_storage_root(runtime->data_dir, *descriptor);
  runtime->payload_root = std::move(*payload_root);
  runtime->descriptor = std::move(*descriptor);
  runtime->update_key = *key;
  return runtime;
}

}  // namespace

Result<LaunchFolders> locate_launch_folders(std::string_view product) {
  auto const resources = context::current_resource_dir(product);
  // Without a resource folder this is the relative path "runtime".
  fs::path const runtime_folder = resources.value_or(fs::path()) / "runtime";
  write_startup_trace("locate-runtime");
  std::error_code error;
  // canonical fails on a path that does not exist, so a missing runtime folder ends the launch
  // here, before the data directory is created.
  fs::path const baseline_root = fs::canonical(runtime_folder, error);
  if (error) return fail("Locate runtime resources at " + display(runtime_folder) + ": " + error_text(error));

  write_startup_trace("locate-profile");
  fs::path const data_dir = resolve_data_dir();
  // A directory that already exists is no error, so every launch can run this.
  fs::create_directories(data_dir, error);
  if (error) {
    return fail("Create app data directory at " + display(data_dir) + ": " + data_dir_error_text(data_dir, error));
  }
  return LaunchFolders{baseline_root, data_dir};
}

Result<BootPlan> plan_boot(LaunchFolders const& folders, LaunchStatus const& status) {
  fs::path const& baseline_root = folders.baseline_root;
  fs::path const& data_dir = folders.data_dir;
  std::error_code error;
  // The kernel's link to the running program, which holds however the program was started, by a
  // relative path or through a link.
  fs::path const executable = fs::read_symlink("/proc/self/exe", error);
  if (error) return fail(error_text(error));

  write_startup_trace("verify-runtime");
  if (status) status(kStatusPreparing.title, kStatusPreparing.detail);
  // Resolved again because the folder may have gone since it was located. The checks use this
  // path, while the plan hands on baseline_root as it was given.
  fs::path const installed = fs::canonical(baseline_root, error);
  if (error) return fail("Locate installed runtime at " + display(baseline_root) + ": " + error_text(error));
  auto made = update_runtime_of(installed, data_dir);
  if (!made) return unexpected(std::move(made).error());
  std::shared_ptr<updates::UpdateRuntime> const runtime = std::move(*made);

  write_startup_trace("select-runtime");
  // Made before the selection, which takes it, and stored in the record afterwards, so both speak
  // of the same boot.
  auto boot_id = new_uuid_v4();
  if (!boot_id) return fail(boot_id.error().text());
  auto selection = updates::select_boot_runtime(*runtime, *boot_id);
  if (!selection) return fail("Select verified native runtime: " + selection.error().text());

  write_startup_trace("runtime-selected");
  if (!selection->agent || !selection->agent_image) return fail(kEngineMissingText);
  // Taken out before the selection moves into the record below; otherwise the record would keep
  // the image alive for the whole boot.
  std::shared_ptr<updates::AgentImage const> image = std::move(selection->agent_image);
  auto record = std::make_shared<BootRecord>();
  // A notice that cannot be read counts as no notice: the field stays empty and the launch goes
  // on.
  if (auto notice = updates::read_deferred_update(*runtime); notice && *notice) record->deferred_notice = **notice;
  record->selection = std::move(*selection);
  record->boot_id = std::move(*boot_id);
  record->update_runtime = runtime;
  return BootPlan{baseline_root, data_dir, executable, std::move(image), std::move(record)};
}

}  // namespace mb
