"""The thread sweep behind wb sweep (and its alias wb-sweep), by role: measure (running the programs
and measuring them), context (the builds and the machine), csvfile, table,
plots and compare."""
