/*
 * Encodes payload bytes: little-endian integers, length-prefixed strings, registry scripts, file
 * entries, group heads and whole payloads. Each entry is encoded in full when it is added.
 * PayloadBuilder keeps the texts and, per group, its record fields, optional overrides and encoded
 * entries, and Build only lays these out in order while noting positions. A group must be started
 * before any entry is added or any group setting is changed, or Current throws.
 */
#include "maker/write/format/payload_builder.h"

#include <stdexcept>

#include "platform/platform.h"

namespace writer {

void AppendLe16(std::string* out, uint16_t v) {
  out->push_back((char)(v & 0xFF));
  out->push_back((char)(v >> 8));
}

void AppendLe32(std::string* out, uint32_t v) {
  for (int i = 0; i < 4; i++) out->push_back((char)((v >> (8 * i)) & 0xFF));
}

void AppendPayloadString(std::string* out, const std::string& s) {
  // The length must fit the one length byte. An empty string writes a single zero byte.
  if (s.size() > 255)
    throw std::invalid_argument("payload string longer than 255 bytes: " + s);
  out->push_back((char)s.size());
  out->append(s);
}

// Checks that a length fits a u32 field and returns it narrowed; what names the field in the
// error.
static uint32_t Length32(size_t n, const char* what) {
  if (n > 0xFFFFFFFFu)
    throw std::invalid_argument(std::string(what) + " longer than 4 GiB");
  return (uint32_t)n;
}

// Writes the offset, then the length, each as its low 32 bits, followed by its high 32 bits when
// large. Without large, only the low halves are written.
static void AppendHole(std::string* out, const HolePair& h, bool large) {
  AppendLe32(out, (uint32_t)h.offset);
  if (large) AppendLe32(out, (uint32_t)(h.offset >> 32));
  AppendLe32(out, (uint32_t)h.length);
  if (large) AppendLe32(out, (uint32_t)(h.length >> 32));
}

// --- Registry scripts -------------------------------------------------------

RegistryScript::RegistryScript(uint32_t check_root,
                               const std::string& check_subkey,
                               const std::string& check_value,
                               uint32_t unused32, uint8_t unused8) {
  // The script head: check root, check subkey, check value name and the two unused fields, with no
  // opcode before it.
  AppendLe32(&bytes_, check_root);
  AppendPayloadString(&bytes_, check_subkey);
  AppendPayloadString(&bytes_, check_value);
  AppendLe32(&bytes_, unused32);
  bytes_.push_back((char)unused8);
}

RegistryScript& RegistryScript::OpenKey(uint32_t root,
                                        const std::string& subkey) {
  bytes_.push_back(1);
  AppendLe32(&bytes_, root);
  AppendPayloadString(&bytes_, subkey);
  return *this;
}

RegistryScript& RegistryScript::SetValue(const std::string& name,
                                         uint32_t type,
                                         const std::string& data) {
  // Opcode 2, then the name, the type, a u32 data length and the data.
  bytes_.push_back(2);
  AppendPayloadString(&bytes_, name);
  AppendLe32(&bytes_, type);
  AppendLe32(&bytes_, Length32(data.size(), "registry value data"));
  bytes_.append(data);
  return *this;
}

RegistryScript& RegistryScript::SetString(const std::string& name,
                                          const std::string& text) {
  // The NUL is part of the data, so "ab" is written with data length 3.
  return SetValue(name, kRegSz, text + std::string(1, '\0'));
}

RegistryScript& RegistryScript::SetDword(const std::string& name,
                                         uint32_t value) {
  std::string data;
  // The DWORD's four little-endian bytes.
  AppendLe32(&data, value);
  return SetValue(name, kRegDword, data);
}

RegistryScript& RegistryScript::Raw(const std::string& bytes) {
  bytes_.append(bytes);
  return *this;
}

std::string RegistryScript::Bytes() const {
  // The end opcode is added to a copy, so bytes_ can still take more operations and Bytes can be
  // called again.
  return bytes_ + std::string(1, '\0');
}

std::string RegistryScript::BytesWithoutEnd() const { return bytes_; }

// --- Entries ----------------------------------------------------------------

std::string EncodePatchedEntry(const PatchedFile& e) {
  const bool holes = (e.flags & kEntryHasHoles) != 0;
  // A source_count of -1 means sources.size(). Any other negative value turns into a huge size_t
  // and is refused by the check below.
  size_t count = e.source_count < 0 ? e.sources.size() : (size_t)e.source_count;
  if (count > 0xFFFF)
    throw std::invalid_argument("more than 65535 sources: " + e.name);
  std::string out;
  out.push_back((char)(e.large ? kEntryLarge : kEntryPatched));
  AppendLe32(&out, e.new_checksum);
  AppendLe32(&out, (uint32_t)e.new_size);
  // Without large, a size of 4 GiB or more is refused instead of being cut to 32 bits.
  if (e.large) AppendLe32(&out, (uint32_t)(e.new_size >> 32));
  else if (e.new_size > 0xFFFFFFFFu)
    throw std::invalid_argument("a file of 4 GiB or more needs kind 6: " +
                                e.name);
  AppendLe32(&out, e.new_stamp);
  AppendLe16(&out, e.unused16);
  AppendLe16(&out, (uint16_t)count);
  out.push_back((char)e.flags);
  out.push_back((char)e.unused8);
  if (holes) AppendHole(&out, e.hole, e.large);
  AppendPayloadString(&out, e.name);
  for (const PatchedSource& src : e.sources) {
    AppendPayloadString(&out, src.name);
    SourceRecord r = src.record;
    // By default each stream length comes from the stream's actual size. lengths_as_given keeps
    // the record's own lengths instead.
    if (!src.lengths_as_given) {
      for (int i = 0; i < kStreamCount; i++)
        r.stream_len[i] = Length32(src.streams[i].size(), "delta stream");
    }
    uint8_t raw[kSourceRecordSize];
    SourceRecordEncode(&r, raw);
    out.append((const char*)raw, sizeof raw);
    // Only large entries carry the high half of the old size, right after the 32-byte record.
    if (e.large) AppendLe32(&out, (uint32_t)(r.old_size >> 32));
    if (holes) AppendHole(&out, src.hole, e.large);
    if (r.flags & kSourceSpanned) {
      // The span count is written as one byte.
      out.push_back((char)(src.span_count < 0 ? src.span.size() : src.span_count));
      for (const SpanFile& f : src.span) {
        AppendPayloadString(&out, f.name);
        AppendLe32(&out, f.size);
        AppendLe32(&out, f.checksum);
      }
    }
    // The five streams follow any hole and span list, in stream order.
    for (int i = 0; i < kStreamCount; i++) out.append(src.streams[i]);
  }
  return out;
}

std::string EncodeNewFileHead(const std::string& name, uint64_t data_length,
                              uint32_t stamp, uint16_t unused16) {
  std::string out;
  out.push_back((char)kEntryNew);
  AppendPayloadString(&out, name);
  // The limit for a new file's data, which the u32 length field must hold.
  if (data_length > 0xFFFFFFFFu)
    throw std::invalid_argument("new file data longer than 4 GiB");
  AppendLe32(&out, (uint32_t)data_length);
  AppendLe32(&out, stamp);
  AppendLe16(&out, unused16);
  return out;
}

std::string EncodeNewFileEntry(const NewFile& e) {
  // The data follows the head directly, as the head's length field says.
  return EncodeNewFileHead(e.name, e.data.size(), e.stamp, e.unused16) +
         e.data;
}

std::string EncodeRemovedEntry(const std::string& name) {
  std::string out;
  out.push_back((char)kEntryRemoved);
  AppendPayloadString(&out, name);
  return out;
}

std::string EncodeRegistryEntry(const std::string& script) {
  std::string out;
  out.push_back((char)kEntryRegistry);
  // The length covers the whole script as passed in, including any end opcode it carries.
  AppendLe32(&out, Length32(script.size(), "registry script"));
  out.append(script);
  return out;
}

// --- The payload ------------------------------------------------------------

void PayloadBuilder::SetTexts(const std::string& notice,
                              const std::string& description) {
  // Each length must fit its u16 header field.
  if (notice.size() > 0xFFFF || description.size() > 0xFFFF)
    throw std::invalid_argument("a text longer than 65535 bytes");
  notice_ = notice;
  description_ = description;
}

PayloadBuilder::Group& PayloadBuilder::Current() {
  if (groups_.empty())
    throw std::invalid_argument("an entry or group setting before any group");
  return groups_.back();
}

void PayloadBuilder::RawGroup(uint8_t kind, const std::string& record_tail,
                              const std::string& backup_name) {
  // Checked when the group is added, so the error comes at the call that caused it.
  if (backup_name.size() > 255)
    throw std::invalid_argument("backup folder name longer than 255 bytes");
  Group g;
  g.kind = kind;
  g.record_tail = record_tail;
  g.backup_name = backup_name;
  groups_.push_back(g);
}

void PayloadBuilder::ChosenFolderGroup(const std::string& backup_name) {
  RawGroup(kGroupChosenFolder, "", backup_name);
}

std::string RegistryGroupTail(uint32_t root, const std::string& subkey,
                              const std::string& value_name) {
  std::string tail;
  AppendLe32(&tail, root);
  AppendPayloadString(&tail, subkey);
  AppendPayloadString(&tail, value_name);
  return tail;
}

std::string EncodeGroupHead(uint8_t kind, uint8_t flags,
                            const std::string& record_tail,
                            const std::string& backup_name) {
  // The same bytes that Build writes for a group's record followed by its backup folder name.
  std::string out;
  out.push_back((char)kind);
  out.push_back((char)flags);
  out.append(record_tail);
  AppendPayloadString(&out, backup_name);
  return out;
}

void PayloadBuilder::RegistryGroup(uint32_t root, const std::string& subkey,
                                   const std::string& value_name,
                                   const std::string& backup_name) {
  RawGroup(kGroupRegistryValue, RegistryGroupTail(root, subkey, value_name),
           backup_name);
}

void PayloadBuilder::WindowsFolderGroup(const std::string& backup_name) {
  RawGroup(kGroupWindowsFolder, "", backup_name);
}

void PayloadBuilder::SystemFolderGroup(const std::string& backup_name) {
  RawGroup(kGroupSystemFolder, "", backup_name);
}

void PayloadBuilder::SetGroupFlags(uint8_t flags) {
  Group& g = Current();
  // From now on Build writes these flags as given, instead of choosing them from the group's
  // position.
  g.flags_given = true;
  g.flags = flags;
}

void PayloadBuilder::OmitGroupEnd() { Current().end = false; }

void PayloadBuilder::SetRawBody(const std::string& body) {
  Group& g = Current();
  g.raw_body_given = true;
  g.raw_body = body;
}

void PayloadBuilder::AddPatched(const PatchedFile& e) {
  Current().entries.push_back(EncodePatchedEntry(e));
}

void PayloadBuilder::AddNewFile(const NewFile& e) {
  Current().entries.push_back(EncodeNewFileEntry(e));
}

void PayloadBuilder::AddRemoved(const std::string& name) {
  Current().entries.push_back(EncodeRemovedEntry(name));
}

void PayloadBuilder::AddRegistry(const RegistryScript& script) {
  Current().entries.push_back(EncodeRegistryEntry(script.Bytes()));
}

void PayloadBuilder::AddRegistryBytes(const std::string& script) {
  Current().entries.push_back(EncodeRegistryEntry(script));
}

void PayloadBuilder::AddRawEntry(const std::string& bytes) {
  Current().entries.push_back(bytes);
}

std::string PayloadBuilder::Build(PayloadLayout* layout) const {
  PayloadLayout at;
  std::string out = notice_ + description_;
  // The group table starts right after the two texts, so at notice length plus description length.
  at.group_table_pos = (uint32_t)out.size();
  for (size_t i = 0; i < groups_.size(); i++) {
    const Group& g = groups_[i];
    const bool last = i + 1 == groups_.size();
    // By default every group except the last gets kGroupMoreGroups. For example, three groups get
    // it on the first two and 0 on the third.
    uint8_t flags = g.flags_given ? g.flags : (last ? 0 : kGroupMoreGroups);
    at.record_pos.push_back((uint32_t)out.size());
    out.push_back((char)g.kind);
    out.push_back((char)flags);
    out.append(g.record_tail);
    at.body_pos.push_back((uint32_t)out.size());
    // A list is added for every group, even one with a raw body, so entry_pos stays indexed by
    // group.
    at.entry_pos.emplace_back();
    if (g.raw_body_given) {
      out.append(g.raw_body);
      // A raw body writes no backup name and no end byte, and its end_pos marks where the raw
      // bytes stop.
      at.end_pos.push_back((uint32_t)out.size());
      continue;
    }
    AppendPayloadString(&out, g.backup_name);
    for (const std::string& e : g.entries) {
      at.entry_pos.back().push_back((uint32_t)out.size());
      out.append(e);
    }
    // Recorded before the end byte is pushed, so it points at the kind 0 byte. It is recorded even
    // when OmitGroupEnd left that byte out.
    at.end_pos.push_back((uint32_t)out.size());
    if (g.end) out.push_back((char)kEntryEnd);
  }
  // The size check on the whole payload comes after it is built; the result is not used, only the
  // possible exception.
  Length32(out.size(), "payload");
  at.size = (uint32_t)out.size();
  if (layout) *layout = at;
  return out;
}

std::vector<uint8_t> PayloadBuilder::BuildBytes(PayloadLayout* layout) const {
  // The same bytes as Build, copied into a byte vector.
  std::string s = Build(layout);
  return std::vector<uint8_t>(s.begin(), s.end());
}

}  // namespace writer
