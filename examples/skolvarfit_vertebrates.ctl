* skolvarfit on the simulated vertebrate proteins: SPR search under GLS
* from a neighbour-joining start, WAG with its own frequencies, the three
* best trees.
seqfile    examples/vertebrates_protein.phy
nchar      20
model      2
aaRatefile wag.dat
ntrees     3
