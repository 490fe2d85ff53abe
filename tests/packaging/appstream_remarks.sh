#!/usr/bin/env bash
# Validates a metainfo file with this machine's appstreamcli and allows
# exactly the remarks that its AppStream version gives where no metainfo
# can satisfy every release: 1.0 deprecates the developer_name that 0.16
# (Debian 12) alone knows, for a developer block that 0.16 calls an
# unknown tag, and asks for a homepage, which the project has none of. An
# AppStream not in the table is allowed nothing.
#
#   appstream_remarks.sh METAINFO
#
# Exit status 0: no remark beyond those, and it prints what appstreamcli
# said (empty when it had no remark); 1: another remark, or a failure that
# gave none, and it prints why.
set -uo pipefail
metainfo=$1

version=$(appstreamcli --version | sed -n 's/^AppStream version: //p')
allowed=()
while IFS='|' read -r pattern remarks; do
  # shellcheck disable=SC2053
  [[ $version == $pattern ]] && read -ra allowed <<<"$remarks"
done <<EOF
0.16.*|
1.*|I:developer-name-tag-deprecated I:developer-info-missing W:url-homepage-missing
EOF

validated=0
remarks=$(appstreamcli validate --no-net --explain "$metainfo" 2>&1) || validated=$?
# "W: org.tolvane.Tolvane:~: url-homepage-missing" is W:url-homepage-missing.
given=$(awk '/^[EWI]: / { print substr($1, 1, 1) ":" $3 }' <<<"$remarks")
beyond=$(grep -vxF -f <(printf '%s\n' "${allowed[@]}" none) <<<"$given") || true
if [ -n "$beyond" ] || { [ "$validated" -ne 0 ] && [ -z "$given" ]; }; then
  echo "appstreamcli validate (AppStream $version, allowed: ${allowed[*]:-none}) exits $validated: $remarks"
  exit 1
fi
[ -z "$given" ] || echo "$remarks"
