#!/bin/sh
# Sets the status of its answer.
printf 'Status: 503 Service Unavailable\r\nContent-Type: text/plain\r\n\r\nbusy\n'
