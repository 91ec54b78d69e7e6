#!/bin/sh
# Writes 100000 bytes before it reads its input to the end, then prints the input's length.
printf 'Content-Type: text/plain\r\n\r\n'
head -c 100000 /dev/zero | tr '\0' 'y'
printf '\n'
wc -c | tr -d ' '
