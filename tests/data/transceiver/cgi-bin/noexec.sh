#!/bin/sh
# Not executable: it cannot be started.
echo never
