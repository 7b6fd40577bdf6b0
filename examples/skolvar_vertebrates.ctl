* skolvar on the simulated vertebrate proteins: the three trees of
* vertebrates.trees under WAG with one covariance from the observed site
* patterns (probwt 0).
seqfile    examples/vertebrates_protein.phy
treefile   examples/vertebrates.trees
ntrees     3
nchar      20
model      2
aaRatefile wag.dat
probwt     0
