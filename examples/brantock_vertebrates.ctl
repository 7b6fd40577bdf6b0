* brantock on the simulated vertebrate proteins: the three trees of
* vertebrates.trees under WAG, with one covariance from the neighbour-joining
* tree (simwt 1) shared by the draws of all trees.
seqfile    examples/vertebrates_protein.phy
treefile   examples/vertebrates.trees
ntrees     3
nchar      20
model      2
aaRatefile wag.dat
simwt      1
