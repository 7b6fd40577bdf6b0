* @PROG@ on @TAXA@ taxa: HKY85 with four discrete gamma classes
seqfile @SEQFILE@
treefile @TREEFILE@
ntrees @NTREES@
nchar 4
model 4
kappa 4
alpha 0.5
ncatG 4
