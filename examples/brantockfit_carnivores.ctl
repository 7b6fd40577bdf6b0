* brantockfit on the simulated carnivore alignment: SPR search under WLS
* from a neighbour-joining start, HKY85 with four discrete gamma rate
* classes, the three best trees.
seqfile  examples/carnivores_dna.phy
nchar    4
model    4       * HKY85
kappa    4
alpha    0.5
ncatG    4
ntrees   3
