#!/bin/sh
# A stand-in for a command-line tool, installed by the tests' fake-tool writers (fake_tool.hpp,
# conftest.py's fake_tool). Its behaviour comes from files in "$0.d": stdout (a path whose
# file is copied to standard output), stderr (text for standard error), stdin (present:
# standard input is saved), sleep (seconds), gate (a path: waits until it exists), after (a path
# whose file is copied to standard output after the sleep and the gate), code (the exit status).
# It records its arguments, one per line, in NAME.argv and its folder in NAME.cwd, in its cwd.
conf="$0.d"
name=${0##*/}
printf '%s\n' "$@" > "$name.argv"
pwd > "$name.cwd"
if [ -e "$conf/stdin" ]; then cat > "$name.stdin"; fi
if [ -e "$conf/stdout" ]; then cat "$(cat "$conf/stdout")"; fi
if [ -e "$conf/stderr" ]; then cat "$conf/stderr" >&2; fi
if [ -e "$conf/sleep" ]; then sleep "$(cat "$conf/sleep")"; fi
if [ -e "$conf/gate" ]; then while [ ! -e "$(cat "$conf/gate")" ]; do sleep 0.02; done; fi
if [ -e "$conf/after" ]; then cat "$(cat "$conf/after")"; fi
if [ -e "$conf/code" ]; then exit "$(cat "$conf/code")"; fi
exit 0
