#!/bin/sh
# Writes 200000 bytes, far more than a pipe holds.
printf 'Content-Type: text/plain\r\n\r\n'
head -c 200000 /dev/zero | tr '\0' 'x'
