#!/bin/sh
# Writes its head, then as many bytes as the query says.
printf 'Content-Type: application/octet-stream\r\n\r\n'
head -c "$QUERY_STRING" /dev/zero | tr '\0' z
