#!/bin/sh
# Larkspur - Client installer
# Copyright (c) 2008-2018 Brenmoor Systems
# Mac OS X 10.2 (Darwin 6) and PowerPC Macs are not supported.

dir=`dirname "$0"`
kernel=`uname -r`
if [ "${kernel:0:1}" == "6" ]; then
  echo "Larkspur - Client requires Mac OS X 10.3 or later." >&2
  exit 1
fi
if [ "`uname -p`" != "i386" ]; then
  echo "Larkspur - Client requires an Intel processor." >&2
  exit 1
fi
if [ "`id -u`" == "0" ] || [ "$1" == "--help" ]; then
  exec "$dir/osx-intel" "$@"
fi
exec "$dir/Larkspur - Client" "$dir/osx-intel" "$@"
