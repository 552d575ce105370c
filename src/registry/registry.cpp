#include "registry/registry.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "failure.hpp"
#include "file_io.hpp"
#include "registry/big_integer.hpp"
#include "registry/json_reader.hpp"
#include "registry/json_writer.hpp"

namespace json = boost::json;

namespace {

bool is_truthy(const json::value& value) {
  switch (value.kind()) {
    case json::kind::null: return false;
    case json::kind::bool_: return value.get_bool();
    case json::kind::int64: return value.get_int64() != 0;
    case json::kind::uint64: return value.get_uint64() != 0;
    case json::kind::double_: return value.get_double() != 0.0;
    case json::kind::string: return !value.get_string().empty();
    case json::kind::array: return !value.get_array().empty();
    case json::kind::object: return !value.get_object().empty();
  }
  return false;
}

}  // namespace

Registry load_config() {
  // Parsed as it is read: a large registry is never held twice, as text
  // and as values.
  JsonReader reader(CONFIG_FILE);
  if (!read_file_in_pieces(CONFIG_FILE, [&reader](std::string_view piece) { reader.read(piece); })) return {};
  json::value parsed = reader.finish();
  if (!parsed.is_object()) throw Failure(CONFIG_FILE + ": the top level is not a JSON object");
  return std::move(parsed.get_object());
}

void save_config(const Registry& registry) {
  make_directories(CONFIG_DIR);
  write_file_atomically(CONFIG_FILE, format_json(registry));
}

bool may_change_registry() { return may_write_in(CONFIG_DIR) && may_write_file(LOCK_FILE); }

void erase_record(Registry& registry, const std::string& name) {
  if (!registry.contains(name)) return;
  // object::erase moves the last member into the gap; the file keeps its order.
  Registry kept(registry.storage());
  kept.reserve(registry.size() - 1);
  for (const json::key_value_pair& member : registry)
    if (member.key() != name) kept.emplace(member.key(), member.value());
  registry = std::move(kept);
}

RegistryLock::RegistryLock() {
  make_directories(CONFIG_DIR);
  const int fd = open(LOCK_FILE.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw Failure("cannot open " + LOCK_FILE + ": " + std::strerror(errno));
  lock_ = FileLock(fd, 0);
  if (!lock_.held()) throw Failure("cannot lock " + LOCK_FILE + ": " + std::strerror(lock_.error()));
  // Every save happens under this lock, so any temporary copy of the
  // registry still lying about now is left by a run that was killed while
  // saving: a full-size copy that nothing else would ever remove.
  remove_stale_temporaries(CONFIG_FILE);
}

const ServerRecord* find_record(const Registry& registry, const std::string& name) {
  const json::value* record = registry.if_contains(name);
  return record ? &as_record(name, *record) : nullptr;
}

const ServerRecord& as_record(const std::string& name, const json::value& value) {
  if (!value.is_object()) throw Failure(CONFIG_FILE + ": the record of '" + name + "' is not a JSON object");
  return value.get_object();
}

bool is_systemd_managed(const ServerRecord& record) {
  const json::value* flag = record.if_contains(KEY_USE_SYSTEMD);
  return flag && is_truthy(*flag);
}

std::string record_member(const ServerRecord& record, std::string_view key) {
  const json::value* member = record.if_contains(key);
  if (!member) throw Failure(CONFIG_FILE + ": a record lacks the member \"" + std::string(key) + "\"");
  if (member->is_string() && !is_big_integer(*member)) return std::string(member->get_string());
  return format_json_line(*member);
}
