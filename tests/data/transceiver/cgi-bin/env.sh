#!/bin/sh
# Prints the CGI variables it was given, one a line, sorted.
printf 'Content-Type: text/plain\r\n\r\n'
env | grep -E '^(HTTP_|REQUEST_METHOD=|QUERY_STRING=|CONTENT_TYPE=|CONTENT_LENGTH=|REDIRECT_STATUS=|SCRIPT_FILENAME=)' | sort
