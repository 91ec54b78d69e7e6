#!/bin/sh
# Sends the client elsewhere, without a status.
printf 'Location: /hello.txt\r\n\r\n'
