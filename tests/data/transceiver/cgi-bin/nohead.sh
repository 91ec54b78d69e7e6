#!/bin/sh
# Output without a head block, with LF line ends.
printf 'hello world\n\nsecond paragraph\n'
