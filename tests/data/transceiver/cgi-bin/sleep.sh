#!/bin/sh
# Answers its head, then sleeps for the seconds of the query (default 300).
printf 'Content-Type: text/plain\r\n\r\n'
exec sleep "${QUERY_STRING:-300}"
