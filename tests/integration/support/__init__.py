"""What the integration suites and the benchmarks share:

    support.process   LineProcess, the driver of the test programs' line protocol
                      (READY / LOG / OK / ERR, and the other lines in order)
    support.waiting   wait_for, the one bounded wait for a condition
    support.books     the makers of test books, pages and whole libraries

The suites import it from tests/integration (pytest puts that folder on the path); bench/
scripts put tests/integration on sys.path first.
"""
