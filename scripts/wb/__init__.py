"""The wb tools as one package: `wb SUBCOMMAND`, dispatched by wb.cli.

core (what every subcommand shares: options, errors, children, gnuplot),
output (the one reader of the programs' and the benchmark's output), load
(how busy the machine was during a run), and a module per subcommand.
"""
