// selfpatch verify PATCH
//
// Finds the container as the applier does (after a certificate table, if
// the patch is signed) and checks its SHA-256 without inflating anything.
// Says whether the patch is whole on stdout; says nothing of the signature
// itself, which `osslsigncode verify` checks.
//
// Exit status: 0 whole; 16 damaged or not a patch, 15 cannot be opened (the
// applier's message codes, text on stderr); 42 (kVerifyNoDigest) made without
// a digest, so its data cannot be checked; 2 usage.
#include "cli/cmd_verify.h"

#include <string.h>

#include <string>

#include "cli/commands.h"
#include "cli/patch_session.h"
#include "container/container.h"

namespace {

int Usage(FILE* err) {
  fprintf(err, "usage: selfpatch verify PATCH\n");
  return 2;
}

std::string Hex(const uint8_t* d, int n) {
  static const char kHex[] = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < n; i++) {
    s += kHex[d[i] >> 4];
    s += kHex[d[i] & 15];
  }
  return s;
}

}  // namespace

int VerifyMain(int argc, char** argv, FILE* out, FILE* err) {
  if (argc != 1 || argv[0][0] == '-') return Usage(err);
  const char* path = argv[0];
  PatchSession session;
  Session* s = session.s();
  s->own_path_set = true;
  if (!SetCorePath(&s->own_path, path)) {
    fprintf(err,
            "selfpatch verify: %s: path too long, or not a name in code page "
            "950\n",
            path);
    return kMsgCannotOpenSelf;
  }
  ContainerFacts f;
  MsgCode rc = VerifyContainer(s, &f);
  if (f.cert_size > 0)
    fprintf(out, "%s: signed: certificate table of %u bytes at offset %u\n",
            path, f.cert_size, f.cert_offset);
  if (rc != kOk) {
    if (f.has_digest && !f.digest_matches)
      fprintf(out, "%s: DAMAGED: the container's SHA-256 does not match\n",
              path);
    else if (f.has_digest)
      fprintf(out, "%s: DAMAGED: the digest's fields are not this container's\n",
              path);
    fprintf(err, "selfpatch verify: %s\n", MessageUtf8(s, rc).c_str());
    return rc;
  }
  if (!f.has_digest) {
    fprintf(out,
            "%s: NOT CHECKED: made without a digest, so its data cannot be "
            "checked; a damaged copy would look the same\n",
            path);
    return kVerifyNoDigest;
  }
  fprintf(out, "%s: whole: SHA-256 %s over the container's %u bytes\n", path,
          Hex(f.digest, kSha256Size).c_str(), f.container_length);
  return 0;
}

int CmdVerify(int argc, char** argv) {
  return VerifyMain(argc, argv, stdout, stderr);
}
