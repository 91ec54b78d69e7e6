#!/bin/sh
# A CGI program: a head block, an empty line, then the body.
printf 'Content-Type: text/plain\r\n\r\n'
echo "The time here is $(date)."
echo "Your browser: $HTTP_USER_AGENT"
