#!/bin/sh
# A head block with LF line ends.
printf 'Content-Type: text/plain\n\nthe body'
