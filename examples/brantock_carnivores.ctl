* brantock on the simulated carnivore alignment: WLS test of the five trees
* of carnivores.trees under HKY85 with four discrete gamma rate classes,
* with p-values from 10000 draws under each tree's own covariance (simwt 2).
seqfile  examples/carnivores_dna.phy
treefile examples/carnivores.trees
ntrees   5
nchar    4
model    4       * HKY85
kappa    4
alpha    0.5
ncatG    4
simwt    2
