"""The thread sweep behind wb-sweep, by role: measure (running the programs,
their context, the load of the machine), csvfile, table, plots, compare."""
