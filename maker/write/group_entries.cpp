/*
 * Encodes what a manifest group says of itself: its head (its kind, its backup folder and a
 * more-groups flag), each registry entry as a script of key opens and value sets in manifest
 * order, and the one end byte.
 */
#include "maker/write/group_entries.h"

#include "maker/write/format/payload_builder.h"
#include "payload/payload_state.h"

namespace maker {

std::string GroupHeadBytes(const Manifest& man, uint32_t group,
                           const std::string& backup_default) {
  const GroupSpec& g = man.groups[group];
  const std::string& backup = g.backup_given ? g.backup : backup_default;
  // Every group but the last gets the flag: of three groups, groups 0 and 1 have it and group 2
  // does not.
  uint8_t flags = group + 1 < man.groups.size() ? kGroupMoreGroups : 0;
  return writer::EncodeGroupHead(
      (uint8_t)g.kind, flags,
      g.kind == kGroupRegistryValue
          ? writer::RegistryGroupTail(g.root, g.subkey, g.value_name)
          : std::string(),
      backup);
}

std::string RegistryEntryBytes(const RegistrySpec& rs) {
  writer::RegistryScript s(rs.check_root, rs.check_subkey, rs.check_value);
  for (const RegistryOp& op : rs.ops) {
    if (op.open)
      s.OpenKey(op.root, op.subkey);
    else
      s.SetValue(op.name, op.type, op.data);
  }
  return writer::EncodeRegistryEntry(s.Bytes());
}

std::string GroupEndBytes() { return std::string(1, (char)kEntryEnd); }

}  // namespace maker
