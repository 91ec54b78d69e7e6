#!/nonexistent/interpreter
# Its interpreter does not exist: it cannot be started.
