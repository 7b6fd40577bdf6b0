* skolvar on the simulated carnivore alignment: GLS test of the five trees
* of carnivores.trees under HKY85 with four discrete gamma rate classes,
* the covariance made anew from each tree (probwt 2).
seqfile  examples/carnivores_dna.phy
treefile examples/carnivores.trees
ntrees   5
nchar    4
model    4       * HKY85
kappa    4
alpha    0.5
ncatG    4
probwt   2
