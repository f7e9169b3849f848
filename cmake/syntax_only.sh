#!/bin/sh
# Compiler launcher of the compile-only benchmarks: runs the compile command (which carries
# -fsyntax-only, so the compiler checks the whole unit, templates instantiated, but generates no
# code) and then leaves an empty file at the object's path, so that the build tool counts the
# step as done. The objects are never linked.
"$@" || exit
while [ $# -gt 1 ]; do
  if [ "$1" = -o ]; then
    : >"$2"
    exit 0
  fi
  shift
done
