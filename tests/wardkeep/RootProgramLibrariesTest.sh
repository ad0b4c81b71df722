#!/usr/bin/env bash
# The programs that run as root (the helper daemon and its installer), and the relauncher that the
# guide holds to the same rule, load only the shared libraries their rules need, read from the
# dynamic section of the built executables:
#   - the C and C++ runtimes;
#   - libcrypto: hashes and the signature checks of a peer's code;
#   - libpcre2-8: the regular expressions of a code signature's resource rules and of the log's
#     redaction (the program's one pattern engine);
#   - libplist: the property lists of a code signature (Info.plist, the resource seal, the CMS
#     code-directory hashes). These come from bundles anyone may have written, in XML and binary
#     form; a maintained parser is a better trade in a root process than one of our own;
#   - a sanitizer's runtime in the sanitizer builds.
# Anything else (ICU, an HTTP client, TLS, a key store, a bus, Qt, archive or compression
# libraries, an XML parser) is refused. Usage: RootProgramLibrariesTest.sh <executable>...
set -u
allowed='^(libc|libm|libstdc\+\+|libgcc_s|ld-linux-[a-z0-9_-]+|libcrypto|libpcre2-8|libplist-2\.0|libasan|libubsan|libtsan)\.so(\.[0-9]+)*$'
status=0
for program in "$@"; do
  needed=$(readelf -d "$program" 2>/dev/null | sed -n 's/.*(NEEDED).*\[\(.*\)\].*/\1/p')
  if [ -z "$needed" ]; then
    echo "FAIL $program: no dynamic section read"; status=1; continue
  fi
  refused=$(grep -vE "$allowed" <<<"$needed")
  if [ -n "$refused" ]; then
    echo "FAIL $program loads libraries its rules do not need:"; sed 's/^/  /' <<<"$refused"; status=1
  else
    echo "ok   $(basename "$program"): $(tr '\n' ' ' <<<"$needed")"
  fi
done
exit $status
