* @PROG@ on @TAXA@ taxa: HKY85 with four discrete gamma classes, search from the neighbour-joining tree
seqfile @SEQFILE@
ntrees 1
nchar 4
model 4
kappa 4
alpha 0.5
ncatG 4
