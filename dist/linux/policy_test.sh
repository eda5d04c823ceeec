#!/usr/bin/env bash
# Checks the polkit action file as it is installed: polkitd ignores a file that is not well-formed
# XML, and pkexec then falls back to its generic "run this program as the super user" action.
#
#   policy_test.sh POLICY EXECUTABLE FLAG...
#
# POLICY is the configured file, EXECUTABLE the path its actions must name, FLAG the first
# arguments the program starts its worker with: each must have exactly one action. Skips (77) when
# xmllint is missing.
set -uo pipefail

policy=$1
executable=$2
shift 2
flags=("$@")
failed=0
fail() { echo "FAILED: $*"; failed=1; }

command -v xmllint >/dev/null || { echo "SKIPPED: xmllint is missing (apt-get install libxml2-utils)"; exit 77; }

# Well-formed, without fetching anything from the network.
if ! xmllint --noout --nonet "$policy"; then
  echo "FAILED: $policy is not well-formed XML"
  exit 1
fi
# Valid against polkit's own DTD, where polkitd installed it.
dtd=/usr/share/polkit-1/policyconfig-1.dtd
if [ -f "$dtd" ]; then
  xmllint --noout --nonet --dtdvalid "$dtd" "$policy" || fail "$policy does not follow $dtd"
else
  echo "note: $dtd is missing (polkitd not installed): the file was checked for well-formedness only"
fi

value() { xmllint --nonet --xpath "string($1)" "$policy"; }

count=$(value 'count(//action)')
[ "$count" -ge 1 ] || fail "no action in $policy"
allowed=" no auth_self auth_admin auth_self_keep auth_admin_keep yes "
declare -A seen
for ((i = 1; i <= count; i++)); do
  id=$(value "//action[$i]/@id")
  path=$(value "//action[$i]/annotate[@key='org.freedesktop.policykit.exec.path']")
  argv1=$(value "//action[$i]/annotate[@key='org.freedesktop.policykit.exec.argv1']")
  [ "$path" = "$executable" ] || fail "$id names the program '$path', not '$executable'"
  [ -n "$argv1" ] || fail "$id names no first argument: it would let pkexec run the program in any mode"
  [ -z "${seen[$argv1]:-}" ] || fail "$id and ${seen[$argv1]} both name the first argument '$argv1'"
  seen[$argv1]=$id
  for key in allow_any allow_inactive allow_active; do
    answer=$(value "//action[$i]/defaults/$key")
    [[ "$allowed" == *" $answer "* ]] || fail "$id: $key '$answer' is not a polkit answer"
    # The worker that erases never runs without someone authenticating.
    if [ "$argv1" = "--disk-worker" ] && [ "$answer" = yes ]; then
      fail "$id lets the erasing worker run without authentication ($key)"
    fi
  done
  [ -n "$(value "//action[$i]/message")" ] || fail "$id has no message for the prompt"
done
for flag in "${flags[@]}"; do
  [ -n "${seen[$flag]:-}" ] || fail "no action for the worker's first argument '$flag'"
done
[ ${#seen[@]} -eq ${#flags[@]} ] || fail "$policy has actions for first arguments the program never uses"

[ $failed -eq 0 ] && echo "$policy: well-formed, valid, ${count} actions for ${flags[*]}"
exit $failed
