#!/bin/sh
# Ends without writing anything.
exit 0
