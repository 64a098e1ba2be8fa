// selfpatch verify, and what info says of a patch's digest and signature.
#include <gtest/gtest.h>

#include <string>

#include "cli/cmd_info.h"
#include "cli/cmd_verify.h"
#include "maker/write/format/container_writer.h"
#include "messages/codes.h"
#include "support/cli_call.h"
#include "support/pe_fixture.h"
#include "support/scratch_dir.h"

namespace {

// Verify and Info run the command's main through CallCli, which returns its exit status with the
// captured stdout and stderr in an Outcome.
Outcome Verify(std::vector<std::string> args) {
  return CallCli(VerifyMain, args);
}
Outcome Info(std::vector<std::string> args) { return CallCli(InfoMain, args); }

// Builds TinyPe(false) followed by a container whose payload is "N" then 2000 'p' bytes;
// notice_length 1 makes "N" the notice, and digest chooses whether a SHA-256 is written.
writer::Bytes Patch(bool digest) {
  writer::ContainerOptions o;
  o.digest = digest;
  o.notice_length = 1;
  writer::Bytes file = TinyPe(false);
  writer::Bytes c = writer::WriteContainer(
      writer::ToBytes("N" + std::string(2000, 'p')), o);
  file.insert(file.end(), c.begin(), c.end());
  return file;
}

TEST(VerifyCommand, SaysWhetherThePatchIsWhole) {
  ScratchDir dir;
  writer::Bytes whole = Patch(true);
  writer::Bytes damaged = whole;
  // Flips one bit 80 bytes into the container, past the PE bytes, so its data no longer matches
  // and verify must say DAMAGED.
  damaged.at(kTinyPeSize + 80) ^= 0x10;
  writer::Bytes signed_file = whole;
  // Appends a certificate table after the container; the case below expects verify to report it as
  // 1008 bytes.
  AppendCertTable(&signed_file, false);
  writer::Bytes signed_damaged = signed_file;
  // Damage made after signing is still caught: the certificate table does not hide a changed
  // container.
  signed_damaged.at(kTinyPeSize + 90) ^= 1;
  struct Case {
    const char* name;
    writer::Bytes file;
    int status;
    const char* says;  // on stdout
  } cases[] = {
      {"whole.exe", whole, 0, ": whole: SHA-256 "},
      {"damaged.exe", damaged, kMsgNotAPatch, ": DAMAGED"},
      {"old.exe", Patch(false), kVerifyNoDigest,
       ": NOT CHECKED: made without a digest, so its data cannot be checked"},
      {"signed.exe", signed_file, 0, ": signed: certificate table of 1008 bytes"},
      {"signed-damaged.exe", signed_damaged, kMsgNotAPatch, ": DAMAGED"},
      {"plain.exe", TinyPe(false), kMsgNotAPatch, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir.Write(c.name, writer::ToString(c.file));
    Outcome r = Verify({dir.Path(c.name)});
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
    // stderr stays empty only on success or on a patch without a digest; every failing case writes
    // there.
    EXPECT_EQ(r.err.empty(), c.status == 0 || c.status == kVerifyNoDigest)
        << r.err;
  }
  // Zero or two arguments give usage status 2; a path that cannot be opened gives
  // kMsgCannotOpenSelf.
  EXPECT_EQ(Verify({}).status, 2);
  EXPECT_EQ(Verify({"a", "b"}).status, 2);
  EXPECT_EQ(Verify({dir.Path("missing.exe")}).status, kMsgCannotOpenSelf);
}

TEST(VerifyCommand, InfoTellsTheDigestAndTheSignature) {
  ScratchDir dir;
  writer::Bytes signed_file = Patch(true);
  // The returned value is the table's offset, so its size is the file size minus that offset.
  uint32_t table = AppendCertTable(&signed_file, false);
  dir.Write("s.exe", writer::ToString(signed_file));
  Outcome r = Info({dir.Path("s.exe")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("integrity: whole (SHA-256 "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("signed: certificate table of " +
                       std::to_string(signed_file.size() - table) +
                       " bytes at offset " + std::to_string(table)),
            std::string::npos)
      << r.out;
  // Some output line ends with an offset of kTinyPeSize, where the container starts after the PE
  // bytes.
  EXPECT_NE(r.out.find("bytes at offset " + std::to_string(kTinyPeSize) + "\n"),
            std::string::npos)
      << r.out;

  // A patch without a digest is no error for info: status 0, reported as having no digest.
  dir.Write("old.exe", writer::ToString(Patch(false)));
  r = Info({dir.Path("old.exe")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("integrity: no digest"), std::string::npos) << r.out;

  writer::Bytes damaged = Patch(true);
  // Flips a bit 9 bytes before the end; info then fails with kMsgNotAPatch and names the SHA-256
  // mismatch on stderr.
  damaged.at(damaged.size() - 9) ^= 1;
  dir.Write("bad.exe", writer::ToString(damaged));
  r = Info({dir.Path("bad.exe")});
  EXPECT_EQ(r.status, kMsgNotAPatch);
  EXPECT_NE(r.err.find("does not match its SHA-256"), std::string::npos) << r.err;
}

}  // namespace
