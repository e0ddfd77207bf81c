"""Default values shared by the library and the command line (no heavy imports here)."""

#: Inner clustering threshold of new databases.  Search results do not depend on
#: it (the search is exact); search speed does.  Measured with 1024-bit Morgan
#: fingerprints on 100k-molecule ChEMBL and ZINC subsets and on 575k ChEMBL
#: molecules, 0.15 gave the lowest total search time over search thresholds 0.6
#: to 0.9 (tied with 0.10 on ZINC); lower values are faster mostly at 0.8 to 0.9
#: and lose up to 5x at 0.5 to 0.7, and 0.2 and above are slower at 0.6 to 0.9.
DEFAULT_CLUSTER_THRESHOLD = 0.15

#: Search defaults of the library, the command line (``search -t``/``-n``) and the service
#: (its JSON API and its web page, whose limit field is checked against this value by the
#: tests).  20 hits fill a terminal and a page of depictions.
DEFAULT_SEARCH_THRESHOLD = 0.7
DEFAULT_SEARCH_LIMIT = 20
